// Overwriting a token where the system shows the command line and the environment a process started
// with: the arguments and environment strings themselves, as /proc/<pid>/cmdline and environ read them.
#include "platform/runtime/exposure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fx {
namespace {

TEST(ExposureTest, TheTokenIsOverwrittenInTheArgumentsThatHoldIt) {
  struct row {
    std::string arg;
    std::string after;
  };
  const std::vector<row> table = {
      {"tok-123", "*******"},                                          // "-registration-token tok-123"
      {"-registration-token=tok-123", "-registration-token=*******"},  // the "=" form
      {"--registration-token=tok-123", "--registration-token=*******"},
      {"-name", "-name"},
      {"xtok-123", "xtok-123"},  // another argument that ends in the token's text
      {"tok-1234", "tok-1234"},  // or begins with it
      {"-url=tok-123x", "-url=tok-123x"},
  };
  std::vector<std::vector<char>> storage;
  storage.push_back({'a', 'g', 'e', 'n', 't', '\0'});
  for (const auto& r : table) storage.emplace_back(r.arg.c_str(), r.arg.c_str() + r.arg.size() + 1);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  eraseFromCommandLine(static_cast<int>(argv.size() - 1), argv.data(), "tok-123");
  EXPECT_STREQ(argv[0], "agent");
  for (size_t i = 0; i < table.size(); i++) EXPECT_EQ(std::string(argv[i + 1]), table[i].after) << table[i].arg;
  // Nothing for an empty token.
  eraseFromCommandLine(static_cast<int>(argv.size() - 1), argv.data(), "");
  EXPECT_EQ(std::string(argv[5]), "xtok-123");
}

TEST(ExposureTest, TheVariableIsOverwrittenInPlaceAndRemoved) {
  // putenv puts this very string into the environment, as the system does with the original block.
  static char entry[] = "FX_EXPOSURE_TOKEN=secret-value-91";
  ASSERT_EQ(::putenv(entry), 0);
  eraseFromEnvironment("FX_EXPOSURE_TOKEN");
  EXPECT_STREQ(entry, "FX_EXPOSURE_TOKEN=***************");
  EXPECT_EQ(std::getenv("FX_EXPOSURE_TOKEN"), nullptr);
  static char other[] = "FX_EXPOSURE_TOKEN_2=kept";
  ASSERT_EQ(::putenv(other), 0);
  eraseFromEnvironment("FX_EXPOSURE_TOKEN");
  EXPECT_STREQ(other, "FX_EXPOSURE_TOKEN_2=kept");
  ::unsetenv("FX_EXPOSURE_TOKEN_2");
}

}  // namespace
}  // namespace fx
