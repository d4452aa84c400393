/*
 * Checks the environment helpers on a Linux host: removal of duplicate entries, fixed host facts,
 * and reading and changing the process's own variables. The duplicate table works on plain lists,
 * while the later tests alter real process state and so clear their variable or hold it in a
 * scopedEnv. A change made through setProcessEnv has to show both in getEnv and in
 * environmentList.
 */
#include "platform/runtime/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/expect_ok.h"
#include "support/scoped_env.h"

namespace fx {
namespace {

using list = std::vector<std::string>;

// The surviving entry keeps the place of the last occurrence: A=1, B=2, A=3 gives B=2, A=3.
// Entries without an equals sign are not merged, and a leading one belongs to the name, as in =C:.
TEST(EnvTest, DedupEnvLastWins) {
  struct tc {
    list in;
    bool fold;
    list want;
  };
  const tc cases[] = {
      {{}, false, {}},
      {{"A=1", "B=2"}, false, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, false, {"B=2", "A=3"}},
      {{"A=1", "a=2"}, false, {"A=1", "a=2"}},
      {{"A=1", "a=2"}, true, {"a=2"}},
      {{"Path=x", "CI=true", "PATH=y"}, true, {"CI=true", "PATH=y"}},
      {{"CI=false", "FERROLUX=x", "CI=true", "FERROLUX=true", "ci=secret"}, true, {"FERROLUX=true", "ci=secret"}},
      {{"A=", "A=v=w"}, false, {"A=v=w"}},
      {{"NOEQ", "A=1", "NOEQ", "A=2"}, false, {"NOEQ", "NOEQ", "A=2"}},
      {{"=C:=C:\\a", "=D:=D:\\b", "=C:=C:\\c"}, true, {"=D:=D:\\b", "=C:=C:\\c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupEnv(c.in, c.fold), c.want) << c.in.size() << " fold=" << c.fold;
}

TEST(EnvTest, HostFacts) {
  EXPECT_FALSE(hostEnvFoldsCase());
  EXPECT_EQ(hostOsName(), "linux");
  EXPECT_EQ(hostPlatform(), "linux/amd64");
  EXPECT_EQ(hostDefaultLabels(), "linux");
  EXPECT_EQ(hostSearchPathName(), "$PATH");
  EXPECT_FALSE(hostName().empty());
}

TEST(EnvTest, ReadsTheEnvironment) {
  ASSERT_OK(setProcessEnv("FX_ENV_TEST", "a=b"));
  EXPECT_EQ(getEnv("FX_ENV_TEST"), "a=b");
  bool found = false;
  for (const auto& e : environmentList()) found |= e == "FX_ENV_TEST=a=b";
  EXPECT_TRUE(found);
  ASSERT_OK(setProcessEnv("FX_ENV_TEST", std::nullopt));
  EXPECT_EQ(getEnv("FX_ENV_TEST"), std::nullopt);
  EXPECT_EQ(setProcessEnv("", "x").text, "setenv \"\": invalid name");
  EXPECT_EQ(setProcessEnv("A=B", "x").text, "setenv \"A=B\": invalid name");
}

TEST(EnvTest, HomeFromHomeOnly) {
  test::scopedEnv home("HOME", "/some/home");
  EXPECT_EQ(homeDirectory(), "/some/home");
  home.set("HOME", std::nullopt);
  EXPECT_EQ(homeDirectory(), "");
}

}  // namespace
}  // namespace fx
