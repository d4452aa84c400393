// A step's output in the console's code page, read into UTF-8 before it is masked: with no console
// (a service, or the tests under wine) the code page is the OEM one, 850 on a German system.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/text/console_text.h"
#include "platform/text/win32_text_internal.h"

namespace fx {
namespace {

// The text in the OEM code page, as a console program writes it.
std::string inOemCodePage(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_OEMCP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

TEST(WinConsoleTextTest, OemBytesBecomeUtf8) {
  ASSERT_EQ(::GetConsoleOutputCP(), 0u) << "these cases are for a process without a console";
  std::string out;
  const std::string oem = inOemCodePage(L"Gr\u00fc\u00dfe, \u00c4rger");
  ASSERT_NE(oem,
            "Gr\xC3\xBC\xC3\x9F"
            "e, \xC3\x84rger");
  ASSERT_TRUE(consoleOutputToUtf8("echo\r\n" + oem + "\r\n", out));
  EXPECT_EQ(out,
            "echo\r\nGr\xC3\xBC\xC3\x9F"
            "e, \xC3\x84rger\r\n");
  // Code page 850's bytes for these letters, the same in 437.
  if (::GetOEMCP() == 850 || ::GetOEMCP() == 437) {
    ASSERT_TRUE(
        consoleOutputToUtf8("Gr\x81\xE1"
                            "e\n",
                            out));
    EXPECT_EQ(out,
              "Gr\xC3\xBC\xC3\x9F"
              "e\n");
  }
}

TEST(WinConsoleTextTest, Utf8PassesAsItIs) {
  std::string out = "untouched";
  EXPECT_FALSE(
      consoleOutputToUtf8("Gr\xC3\xBC\xC3\x9F"
                          "e \xE6\x97\xA5\r\nplain\n",
                          out));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace fx
