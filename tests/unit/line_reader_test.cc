#include "logstream/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace fx {
namespace {

// A reader over a text that hands it out in pieces of random sizes.
readFn piecewise(const std::string& text, unsigned seed, bool failAtEnd = false) {
  auto pos = std::make_shared<size_t>(0);
  auto rng = std::make_shared<std::mt19937>(seed);
  return [text, pos, rng, failAtEnd](char* buf, size_t n) -> long long {
    if (*pos >= text.size()) return failAtEnd ? -1 : 0;
    size_t want = 1 + (*rng)() % 70000;
    size_t k = std::min({n, want, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return static_cast<long long>(k);
  };
}

std::vector<std::string> collect(const readFn& r) {
  std::vector<std::string> out;
  readLines(r, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

TEST(LineReaderTest, SplitsLikeTheReference) {
  struct tc {
    std::string in;
    std::vector<std::string> want;
  };
  std::vector<tc> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"x\ry\n\n\nz\r", {"x\ry", "", "", "z"}},
  };
  for (const auto& c : cases) {
    for (unsigned seed = 0; seed < 5; seed++) EXPECT_EQ(collect(piecewise(c.in, seed)), c.want) << c.in;
  }
}

TEST(LineReaderTest, RandomPiecesGiveTheSameLines) {
  std::mt19937 rng(7);
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; i++) {
    std::string l(rng() % (i % 100 == 0 ? 200000 : 120), 'a' + i % 26);
    want.push_back(l);
    text += l + (i % 2 ? "\r\n" : "\n");
  }
  for (unsigned seed = 0; seed < 3; seed++) EXPECT_EQ(collect(piecewise(text, seed)), want);
}

TEST(LineReaderTest, LongestLineAndBeyond) {
  std::string atLimit(lineReaderMaxSize - 1, 'x');  // with its line feed: exactly the limit
  auto lines = collect(piecewise(atLimit + "\nnext\n", 1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), lineReaderMaxSize - 1);
  EXPECT_EQ(lines[1], "next");

  // A last line without a line feed must be shorter than the limit to come whole.
  EXPECT_EQ(collect(piecewise(std::string(lineReaderMaxSize - 1, 'z'), 3)),
            std::vector<std::string>{std::string(lineReaderMaxSize - 1, 'z')});
}

// A longer line is cut: its first part (the longest line there is) comes as a line, the rest of it is
// dropped, its whole length is told, and every later line comes as usual; the stream is read to its
// end all the same.
TEST(LineReaderTest, ALongerLineIsCutAndTheLinesAfterItFollow) {
  const std::string cutPart(lineReaderCutLength, 'y');
  struct tc {
    std::string name, text;
    std::vector<std::string> want;  // "<cut N>" where the reader tells of a cut line of N bytes
  };
  const std::vector<tc> cases = {
      {"one byte over",
       "first\n" + std::string(lineReaderMaxSize, 'y') + "\nafter\n",
       {"first", cutPart, "<cut 1048576>", "after"}},
      {"1.1 MB", std::string(1100000, 'y') + "\nafter 1\nafter 2\n", {cutPart, "<cut 1100000>", "after 1", "after 2"}},
      {"3 MB ended by CR LF", std::string(3000000, 'y') + "\r\nafter\r\n", {cutPart, "<cut 3000000>", "after"}},
      {"two in a row",
       std::string(2000000, 'y') + "\n" + std::string(1500000, 'y') + "\n",
       {cutPart, "<cut 2000000>", cutPart, "<cut 1500000>"}},
      {"last, without a line feed", "a\n" + std::string(1200000, 'y'), {"a", cutPart, "<cut 1200000>"}},
      {"last, at the limit without a line feed", std::string(lineReaderMaxSize, 'y'), {cutPart, "<cut 1048576>"}},
  };
  for (const auto& c : cases) {
    for (unsigned seed = 0; seed < 3; seed++) {
      std::vector<std::string> got;
      size_t consumed = 0;
      auto inner = piecewise(c.text, seed);
      auto counting = [&](char* b, size_t n) {
        long long k = inner(b, n);
        if (k > 0) consumed += size_t(k);
        return k;
      };
      readLines(
          counting, [&](std::string_view l) { got.emplace_back(l); },
          [&](size_t length) { got.push_back("<cut " + std::to_string(length) + ">"); });
      EXPECT_EQ(got, c.want) << c.name << ", seed " << seed;
      EXPECT_EQ(consumed, c.text.size()) << c.name;
    }
  }
}

TEST(LineReaderTest, RunsHoldWholeLinesAsRead) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 5000; i++) text += std::string(rng() % 150, 'a' + i % 26) + (i % 3 ? "\n" : "\r\n");
  for (const std::string& tail : {std::string(), std::string("last line\r")}) {
    for (unsigned seed = 0; seed < 3; seed++) {
      std::vector<std::string> runs;
      readLineRuns(piecewise(text + tail, seed), [&](std::string_view r) { runs.emplace_back(r); });
      std::string joined;
      for (size_t i = 0; i < runs.size(); i++) {
        ASSERT_FALSE(runs[i].empty());
        // Every run ends at a line feed; only the stream's last line may come without one.
        if (i + 1 < runs.size() || tail.empty()) {
          EXPECT_EQ(runs[i].back(), '\n') << i;
        } else {
          EXPECT_EQ(runs[i], tail);
        }
        joined += runs[i];
      }
      EXPECT_EQ(joined, text + tail);
      EXPECT_GT(runs.size(), 10u);  // pieces of up to 70000 bytes: many runs, several lines each
      EXPECT_LT(runs.size(), 5000u);
    }
  }
}

TEST(LineReaderTest, FirstLineOfARun) {
  struct tc {
    std::string run, text;
    size_t taken;
  };
  for (const auto& c : std::vector<tc>{{"a\nb\n", "a", 2},
                                       {"a\r\nb", "a", 3},
                                       {"\n", "", 1},
                                       {"\r\n", "", 2},
                                       {"x\ry\r\r\n", "x\ry\r", 6},
                                       {"last\r", "last", 5},
                                       {"last", "last", 4}}) {
    runLine l = firstLine(c.run);
    EXPECT_EQ(l.text, c.text) << c.run;
    EXPECT_EQ(l.taken, c.taken) << c.run;
  }
}

TEST(LineReaderTest, FailedReadEndsWithoutThePartialLine) {
  EXPECT_EQ(collect(piecewise("a\nbc", 4, /*failAtEnd=*/true)), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace fx
