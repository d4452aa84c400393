#include "platform/text/console_text.h"

#include <gtest/gtest.h>

#include <string>

namespace fx {
namespace {

// Latin-1 as a stand-in for a console code page: every byte is the code point of the same number.
void latin1(std::string_view text, std::string& out) {
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

TEST(ConsoleTextTest, ValidUtf8) {
  struct tc {
    std::string s;
    bool valid;
  };
  const tc cases[] = {
      {"", true},
      {"plain ASCII\r\n", true},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xCE\xA9 \xF0\x9F\x98\x80",
       true},
      {"Gr\xFC\xDF"
       "e",
       false},  // Latin-1
      {"Gr\x81\xE1"
       "e",
       false},                      // code page 850
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.s), c.valid) << c.s;
}

// Only the lines that are not UTF-8 are decoded; every line keeps its ending (the carriage return
// before a line feed, a last line without one), so the log stream reads the same lines.
TEST(ConsoleTextTest, OnlyLinesThatAreNotUtf8AreDecoded) {
  struct tc {
    std::string run;
    bool changed;
    std::string want;
  };
  const tc cases[] = {
      {"", false, ""},
      {"ascii\nGr\xC3\xBC\xC3\x9F"
       "e\r\n",
       false, ""},
      {"Gr\xFC\xDF"
       "e\n",
       true,
       "Gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {"utf-8 \xC3\xA9\nlatin-1 \xE9\r\nlast \xE9", true, "utf-8 \xC3\xA9\nlatin-1 \xC3\xA9\r\nlast \xC3\xA9"},
      {"\xE9\r", true, "\xC3\xA9\r"},  // a last line's carriage return is kept too
      {"a\xE9\n\n\r\nb\n", true, "a\xC3\xA9\n\n\r\nb\n"},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(decodeInvalidLines(c.run, out, latin1), c.changed) << c.run;
    EXPECT_EQ(out, c.changed ? c.want : "untouched") << c.run;
  }
}

// Output of programs on POSIX hosts is taken as it comes, whatever its bytes.
TEST(ConsoleTextTest, TakenAsItComesOffWindows) {
  std::string out;
  EXPECT_FALSE(
      consoleOutputToUtf8("Gr\x81\xE1"
                          "e\n",
                          out));
  EXPECT_FALSE(
      consoleOutputToUtf8("Gr\xFC\xDF"
                          "e\n",
                          out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace fx
