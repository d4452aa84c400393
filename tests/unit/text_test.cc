/*
 * Checks the text helpers against exact expected bytes: quoting, formatting, trimming, splitting,
 * ASCII case handling, base64 and URL escaping. Tables pair an input with its wanted output and a
 * loop runs every row, while single cases are plain expectations. The tests share no state, so
 * their order does not matter. Inputs with a NUL inside carry the s suffix, because a plain
 * literal would end at that NUL when turned into a std::string.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace fx {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, EscapesLikeTheQuotedForm) {
  struct {
    std::string in;
    // A C string is enough here, since a NUL in the input is written out as \x00 and no wanted
    // text holds a real one.
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul\0byte"s, R"("nul\x00byte")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                        // truncated sequence
      {"\xC3(", R"("\xc3(")"},                        // bad continuation byte
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // a surrogate half
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xC2\x85", R"("\u0085")"},                    // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                    // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},                // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},                // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                // byte order mark
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // U+FFFD itself is printable
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},        // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatTest, VerbsAndArgumentKinds) {
  const error cause = makeError("connection refused");
  EXPECT_EQ(formatf("build #%d %s started (%s)", 42, "b-1", "alpine"), "build #42 b-1 started (alpine)");
  EXPECT_EQ(formatf("invalid value %q for flag -%s: %v", "1x", "step-timeout", "parse error"),
            "invalid value \"1x\" for flag -step-timeout: parse error");
  EXPECT_EQ(formatf("step %d (%s) failed: %v", 3, "test", cause), "step 3 (test) failed: connection refused");
  EXPECT_EQ(formatf("register: %w", cause), "register: connection refused");
  EXPECT_EQ(formatf("%s|%v", cause, cause), "connection refused|connection refused");
  // The duration counts nanoseconds, so 1500 prints as 1.5 with the micro sign in UTF-8 (C2 B5).
  // With %d the bare count appears instead.
  EXPECT_EQ(formatf("%s %v", std::chrono::minutes(30), duration{1500}), "30m0s 1.5\xC2\xB5s");
  EXPECT_EQ(formatf("%d", std::chrono::seconds(1)), "1000000000");
  EXPECT_EQ(formatf("%s %v %d", 7, -8L, 9ULL), "7 -8 9");
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. Both ends of the range must print without wrapping.
  EXPECT_EQ(formatf("%d %d", -9223372036854775807LL - 1, 18446744073709551615ULL),
            "-9223372036854775808 18446744073709551615");
  EXPECT_EQ(formatf("100%% of %q", "a\tb"), "100% of \"a\\tb\"");
  EXPECT_EQ(formatf("%q", cause), "\"connection refused\"");
  EXPECT_EQ(formatf("no verbs", 1, 2), "no verbs");  // extra arguments are ignored
}

// A mistake is written where the verb stood, with the argument's type and value if there is one,
// and the text around it is kept.
TEST(FormatTest, MisuseIsVisibleInTheText) {
  EXPECT_EQ(format("a %v b", {}), "a %!v(MISSING) b");
  EXPECT_EQ(formatf("%s %d", "x"), "x %!d(MISSING)");
  EXPECT_EQ(formatf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(formatf("%w", "abc"), "%!w(string=abc)");
  EXPECT_EQ(formatf("%x", 5), "%!x(int=5)");
  EXPECT_EQ(formatf("tail %", 5), "tail %!(NOVERB)");
  // A format text's own bytes pass through, whatever they are.
  EXPECT_EQ(format("\xFF%s\0"s, {"\x01"}), "\xFF\x01\0"s);
}

TEST(TrimSpaceTest, AsciiWhiteSpaceOnly) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nline\r\n", "line"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 stays
      {"\xC2\x85x", "\xC2\x85x"},                  // U+0085 stays
      {"x\0"s, "x\0"s},                            // NUL is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\r\n"));
  EXPECT_FALSE(isBlank(" x "));
  EXPECT_FALSE(isBlank("\xC2\xA0"));
}

// The number of pieces is the number of separators plus one: the four commas in ",a,,b," give five
// pieces, and an empty text gives one empty piece, not an empty list.
TEST(SplitTest, KeepsEmptyPieces) {
  using v = std::vector<std::string_view>;
  EXPECT_EQ(split("", ','), v{""});
  EXPECT_EQ(split("linux", ','), v{"linux"});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(split("linux,docker,gpu", ','), (v{"linux", "docker", "gpu"}));
  EXPECT_EQ(split(",a,,b,", ','), (v{"", "a", "", "b", ""}));
  EXPECT_EQ(split(",", ','), (v{"", ""}));
}

TEST(SmallToolsTest, PrefixSuffixAndCase) {
  EXPECT_TRUE(hasPrefix("https://x", "https://"));
  EXPECT_FALSE(hasPrefix("HTTPS://x", "https://"));
  EXPECT_TRUE(hasPrefix("abc", ""));
  EXPECT_FALSE(hasPrefix("ab", "abc"));
  EXPECT_TRUE(hasSuffix("file.yml", ".yml"));
  EXPECT_FALSE(hasSuffix("yml", ".yml"));
  EXPECT_EQ(toLowerAscii("PATH Ext-\xC3\x84Z"), "path ext-\xC3\x84z");  // non-ASCII bytes untouched
  EXPECT_TRUE(equalFoldAscii("Path", "PATH"));
  EXPECT_TRUE(equalFoldAscii("", ""));
  EXPECT_FALSE(equalFoldAscii("Path", "Paths"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));  // not a case pair, though 0x20 apart
  // The second bytes differ by 0x20, as an ASCII case pair does, but bytes above 0x7F are compared
  // as they are.
  EXPECT_FALSE(equalFoldAscii("\xC3\xA4", "\xC3\x84"));
}

// Three bytes become four characters. FB FF BF splits into the 6-bit values 62, 63, 62, 63, which
// reach the two last characters of the alphabet, + and /. One or two left-over bytes are padded
// with = to a full group of four.
TEST(Base64Test, StandardPaddedAlphabet) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"x-access-token:ghp_secret", "eC8rF0Ytg6KjkA6fSS20M6buW1CuA1PzkD=="},
      {"\xFB\xFF\xBF", "+/+/"},
      {"\0\0\0"s, "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.want) << c.want;
}

// The two forms differ only in the space: + in a query, %20 in a path segment. A literal +
// therefore becomes %2B, and a slash is escaped in a segment too, so that it cannot start another
// one.
TEST(EscapingTest, QueryComponentAndPathSegment) {
  struct {
    std::string in, query, segment;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"my file.zip", "my+file.zip", "my%20file.zip"},
      {"a+b&c=d", "a%2Bb%26c%3Dd", "a%2Bb%26c%3Dd"},
      {"dir/sub\\x", "dir%2Fsub%5Cx", "dir%2Fsub%5Cx"},
      {"%?#", "%25%3F%23", "%25%3F%23"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"\0\n\x7f"s, "%00%0A%7F", "%00%0A%7F"},
      {"p@ss word!", "p%40ss+word%21", "p%40ss%20word%21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << quote(c.in);
    EXPECT_EQ(pathSegmentEscape(c.in), c.segment) << quote(c.in);
  }
}

}  // namespace
}  // namespace fx
