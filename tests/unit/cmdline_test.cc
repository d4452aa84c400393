/*
 * Checks Windows command-line quoting in both directions: arguments are turned into quoted text
 * and joined, and a line is split back into its arguments. Tables pin the exact text each way, and
 * a round trip then joins and splits awkward arguments and expects the same list back. The round
 * trip alone would miss a quoting and a splitting that are wrong in matching ways, so the tables
 * are needed beside it.
 */
#include "platform/text/quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fx {
namespace {

using args = std::vector<std::string>;

// Backslashes double only where a quote follows, be it one in the argument or the closing one. In
// a\"b the single backslash becomes two and a third escapes the quote.
TEST(WindowsQuoteArgTest, QuotesOnlyWhatNeedsIt) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {R"(C:\dir\file.txt)", R"(C:\dir\file.txt)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(trailing\)", R"(trailing\)"},  // no quotes around it, so the backslash is plain
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a b\)", R"("a b\\")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes before anything else stay single
      {R"(")", R"("\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsQuoteArg(c.in), c.want) << c.in;
}

TEST(WindowsCommandLineTest, JoinsQuotedArguments) {
  // The empty argument must be written as a pair of quotes, or it would vanish when the line is
  // split.
  EXPECT_EQ(windowsCommandLine({"docker", "run", "--name", "b 1", ""}), R"(docker run --name "b 1" "")");
  EXPECT_EQ(windowsCommandLine({}), "");
}

// Backslashes pair up only before a quote: three give one backslash and a literal quote, four give
// two backslashes and a quote that opens a group.
TEST(WindowsSplitCommandLineTest, ReadsTheRuntimeRules) {
  struct {
    std::string line;
    args want;
  } cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {R"(prog "abc" d e)", {"prog", "abc", "d", "e"}},
      {R"(prog a\\\b d"e f"g h)", {"prog", R"(a\\\b)", "de fg", "h"}},
      {R"(prog a\\\"b c d)", {"prog", R"(a\"b)", "c", "d"}},
      {R"(prog a\\\\"b c" d e)", {"prog", R"(a\\b c)", "d", "e"}},
      {R"(prog a"b"" c d)", {"prog", R"(ab" c d)"}},  // "" inside quotes: a quote, still quoted
      {"prog  \t a \t ", {"prog", "a"}},
      {R"(prog "")", {"prog", ""}},
      {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
      {"prog a\nb", {"prog", "a\nb"}},  // only blanks and tabs separate
      // The program name: quotes group, backslashes are literal.
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"(C:\dir\x.exe\ a)", {R"(C:\dir\x.exe\)", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsSplitCommandLine(c.line), c.want) << c.line;
}

TEST(WindowsCommandLineTest, NastyArgumentsArriveUnchanged) {
  const args nasty = {
      "",
      " ",
      "  ",
      "a b",
      "\"",
      "\"\"",
      "a\"b",
      "\"quoted\"",
      "\\",
      "\\\\",
      "a\\",
      "a b\\",
      "a b\\\\",
      "\\\"",
      "a\\\\\"",
      "\\\\\"\\\\",
      "a\\\\b c",
      "\\\\server\\share\\dir with space\\",
      "C:\\Program Files\\",
      "\t",
      "x\ty",
      "\n",
      "a\vb",
      "trailing ",
      " leading",
      "--flag=\"x y\"",
      "&|<>^%PATH%!",
      "'single'",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
  };
  // One at a time, and all together on one line.
  for (const auto& a : nasty) {
    // The program name takes the first place because the splitter reads that word by other rules,
    // with literal backslashes.
    const args argv = {"prog.exe", a};
    EXPECT_EQ(windowsSplitCommandLine(windowsCommandLine(argv)), argv) << windowsCommandLine(argv);
  }
  // With neighbours on both sides, an argument whose quoting leaks would swallow or split the next
  // one.
  args all = {"C:\\Program Files\\Docker\\docker.exe"};
  all.insert(all.end(), nasty.begin(), nasty.end());
  EXPECT_EQ(windowsSplitCommandLine(windowsCommandLine(all)), all);
}

}  // namespace
}  // namespace fx
