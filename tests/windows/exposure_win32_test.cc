// Overwriting a token in the environment and the command line of a Windows process.
#include "platform/runtime/exposure.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/win32_text_internal.h"

namespace fx {
namespace {

// The process's environment block as the system keeps it, one string.
std::wstring environmentBlock() {
  std::wstring out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e;) {
    std::wstring entry(e);
    out += entry + L"\n";
    e += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

TEST(WinExposureTest, TheVariableLeavesTheEnvironmentBlock) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"FX_EXPOSURE_TOKEN", L"secret-value-91"));
  ASSERT_NE(environmentBlock().find(L"secret-value-91"), std::wstring::npos);
  eraseFromEnvironment("FX_EXPOSURE_TOKEN");
  EXPECT_EQ(environmentBlock().find(L"secret-value-91"), std::wstring::npos);
  EXPECT_EQ(::GetEnvironmentVariableW(L"FX_EXPOSURE_TOKEN", nullptr, 0), 0u);
  EXPECT_EQ(_wgetenv(L"FX_EXPOSURE_TOKEN"), nullptr);
}

TEST(WinExposureTest, TheTokenIsOverwrittenInTheArgumentsThatHoldIt) {
  std::vector<std::string> args = {"agent", "tok-123", "-registration-token=tok-123", "xtok-123", "tok-1234"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  eraseFromCommandLine(static_cast<int>(args.size()), argv.data(), "tok-123");
  EXPECT_EQ(std::string(argv[1]), "*******");
  EXPECT_EQ(std::string(argv[2]), "-registration-token=*******");
  EXPECT_EQ(std::string(argv[3]), "xtok-123");
  EXPECT_EQ(std::string(argv[4]), "tok-1234");
  // The process's own command line holds no such token: it is left as it was.
  const std::wstring before = ::GetCommandLineW();
  eraseFromCommandLine(static_cast<int>(args.size()), argv.data(), "tok-123");
  EXPECT_EQ(std::wstring(::GetCommandLineW()), before);
}

}  // namespace
}  // namespace fx
