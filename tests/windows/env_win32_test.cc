// Environment and host facts on Windows.
#include "platform/runtime/env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text/text.h"
#include "platform/text/win32_text_internal.h"
#include "support/expect_ok.h"

namespace fx {
namespace {

// Checks the environment helpers against the Win32 calls in both directions: variables set through
// the system are read with getEnv, and one set with setProcessEnv is read back from the system.
// The variables belong to the whole process, so the tests that set them also remove them.
TEST(WinEnvTest, VariablesReadAsUtf8WithoutCase) {
  const std::string value = "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"FX_ENV_TEST", toWide(value).c_str()));
  EXPECT_EQ(getEnv("FX_ENV_TEST"), value);
  EXPECT_EQ(getEnv("fx_env_test"), value);
  auto list = environmentList();
  EXPECT_NE(std::find(list.begin(), list.end(), "FX_ENV_TEST=" + value), list.end());

  // Empty and unset are different results: an empty variable gives an empty string, a removed one
  // nullopt.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"FX_ENV_TEST", L""));
  EXPECT_EQ(getEnv("FX_ENV_TEST"), std::string());
  ::SetEnvironmentVariableW(L"FX_ENV_TEST", nullptr);
  EXPECT_EQ(getEnv("FX_ENV_TEST"), std::nullopt);
  EXPECT_EQ(getEnv(""), std::nullopt);
  EXPECT_EQ(getEnv("A=B"), std::nullopt);

  // Longer than a first guess of the buffer.
  std::string big(5000, 'x');
  ::SetEnvironmentVariableW(L"FX_ENV_BIG", toWide(big).c_str());
  EXPECT_EQ(getEnv("FX_ENV_BIG"), big);
  ::SetEnvironmentVariableW(L"FX_ENV_BIG", nullptr);
}

TEST(WinEnvTest, SetProcessEnvSetsEmptiesAndRemoves) {
  const std::string value = "gr\xc3\xbc\xc3\x9f %PATH% \"x\"";
  ASSERT_OK(setProcessEnv("FX_ENV_SET", value));
  wchar_t buf[64];
  DWORD n = ::GetEnvironmentVariableW(L"FX_ENV_SET", buf, 64);
  EXPECT_EQ(fromWide(std::wstring_view(buf, n)), value);
  // The lower-case name must reach the variable set above, not make a second one.
  ASSERT_OK(setProcessEnv("fx_env_set", ""));
  EXPECT_EQ(getEnv("FX_ENV_SET"), std::string());
  ASSERT_OK(setProcessEnv("FX_ENV_SET", std::nullopt));
  EXPECT_EQ(getEnv("FX_ENV_SET"), std::nullopt);
  EXPECT_EQ(setProcessEnv("A=B", "x").text, "setenv \"A=B\": invalid name");
}

TEST(WinEnvTest, DuplicatesFoldCase) {
  EXPECT_TRUE(hostEnvFoldsCase());
  // Path and PATH count as one name, and the later entry wins at its own position, so Path=a drops
  // out and X=1 comes first.
  EXPECT_EQ(dedupEnv({"Path=a", "X=1", "PATH=b"}, hostEnvFoldsCase()), (std::vector<std::string>{"X=1", "PATH=b"}));
}

TEST(WinEnvTest, HostFacts) {
  EXPECT_EQ(hostOsName(), "windows");
  EXPECT_EQ(hostPlatform(), "windows/amd64");
  EXPECT_EQ(hostDefaultLabels(), "windows");
  EXPECT_EQ(hostSearchPathName(), "%PATH%");
  EXPECT_FALSE(hostName().empty());
  auto profile = getEnv("USERPROFILE");
  // Without USERPROFILE there is nothing to compare, so the check is passed over.
  if (profile) {
    EXPECT_EQ(homeDirectory(), *profile);
  }
}

}  // namespace
}  // namespace fx
