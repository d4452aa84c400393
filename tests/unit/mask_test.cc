#include "logstream/mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/text/text.h"
#include "support/expect_ok.h"
#include "support/mask_text.h"

namespace fx {
namespace {

using test::maskText;

TEST(MaskTest, FormsOfValuesLongerThanThreeBytes) {
  auto mask = buildMask({{"SHORT", "abc"}, {"PASS", "p w&d"}});
  // Longest first; the value's RFC 3986 form has no letters in its escapes, so its lower-case form is
  // the same string, and so are its encodeURIComponent form and its quoted inside.
  EXPECT_EQ(mask, (std::vector<std::string>{"p%20w%26d", "cCB3JmQ=", "cCB3JmQK", "p+w%26d", "cCB3JmQ", "p w&d"}));
  EXPECT_EQ(maskAll("a p w&d b cCB3JmQ= c p+w%26d abc", mask), "a *** b *** c *** abc");
  EXPECT_TRUE(buildMask({{"A", ""}, {"B", "xyz"}}).empty());
}

// Each way a build commonly prints a secret, in a line of its output.
TEST(MaskTest, EncodedFormsThatBuildsPrintAreMasked) {
  const std::string v = "pa\"ss\\w0rd/+?x y~(!)*'\xc3\xa9";
  struct row {
    const char* how;
    std::string printed;
  };
  const std::vector<row> table = {
      {"raw", v},
      {"printf %s | base64", "cGEic3NcdzByZC8rP3ggeX4oISkqJ8Op"},
      {"echo | base64", "cGEic3NcdzByZC8rP3ggeX4oISkqJ8OpCg=="},
      {"query-escaped", "pa%22ss%5Cw0rd%2F%2B%3Fx+y~%28%21%29%2A%27%C3%A9"},
      {"RFC 3986, upper-case", "pa%22ss%5Cw0rd%2F%2B%3Fx%20y~%28%21%29%2A%27%C3%A9"},
      {"RFC 3986, lower-case", "pa%22ss%5cw0rd%2f%2b%3fx%20y~%28%21%29%2a%27%c3%a9"},
      {"encodeURIComponent", "pa%22ss%5Cw0rd%2F%2B%3Fx%20y~(!)*'%C3%A9"},
      {"base64url", "cGEic3NcdzByZC8rP3ggeX4oISkqJ8Op"},
      {"quoted", "pa\\\"ss\\\\w0rd/+?x y~(!)*'\xc3\xa9"},
  };
  const auto mask = buildMask({{"T", v}});
  const maskIndex ix = buildMaskIndex(mask);
  for (const auto& r : table) {
    EXPECT_EQ(maskAll("x=" + r.printed + ";", mask), "x=***;") << r.how;
    EXPECT_EQ(maskText(ix, "x=" + r.printed + ";"), "x=***;") << r.how;
  }
  // A value whose base64url form differs from its Base64 form ("++++////AQ==").
  const auto urlMask = buildMask({{"T", "\xfb\xef\xbe\xff\xff\xff\x01"}});
  EXPECT_EQ(maskAll("jwt ----____AQ.sig", urlMask), "jwt ***.sig");
  EXPECT_EQ(maskAll("std ++++////AQ== end", urlMask), "std *** end");
}

// base64(1) prints a long encoding as lines of 76 characters: each is masked, the last one too.
TEST(MaskTest, WrappedBase64LinesOfALongValueAreMasked) {
  std::string v;
  for (int i = 0; v.size() < 150; i++) v += "tok" + std::to_string(i * 7919) + "-";
  v.resize(150);  // 200 and 204 characters: lines of 76, 76 and 48 or 52
  for (const std::string& encoded : {base64Encode(v), base64Encode(v + "\n")}) {
    ASSERT_GT(encoded.size(), 152u);
    const auto mask = buildMask({{"T", v}});
    for (size_t at = 0; at < encoded.size(); at += 76) {
      EXPECT_EQ(maskAll(encoded.substr(at, 76), mask), "***") << at;
    }
  }
  // A last line shorter than 16 characters stays in view unless the screen looks at every place anyway.
  std::string w(58, 'k');  // 59 bytes with the line feed: 76 characters and then 4
  const std::string tail = base64Encode(w + "\n").substr(76);
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(maskAll(tail, buildMask({{"T", w}})), tail);
  EXPECT_EQ(maskAll(tail, buildMask({{"T", w}, {"U", "four"}})), "***");
}

// A secret that holds another is replaced whole, whatever the names' order.
TEST(MaskTest, LongerValuesAreReplacedFirst) {
  const auto mask = buildMask({{"A_P", "passw0rd"}, {"B_L", "passw0rd-and-more-LONGER"}});
  EXPECT_EQ(maskAll("echo passw0rd-and-more-LONGER passw0rd", mask), "echo *** ***");
  EXPECT_EQ(maskText(buildMaskIndex(mask), "echo passw0rd-and-more-LONGER passw0rd"), "echo *** ***");
  for (size_t i = 1; i < mask.size(); i++) EXPECT_GE(mask[i - 1].size(), mask[i].size()) << i;
}

// The agent's own texts quote what they report: a secret in there is masked in its quoted form.
TEST(MaskTest, QuotedFormsInTheAgentsOwnTextsAreMasked) {
  const auto mask = buildMask({{"P", "pa\"ss\\w0rd"}, {"K", "line-one\nline-two\ttab"}});
  EXPECT_EQ(maskAll(test::textOf(errorf("unsafe branch name %q", std::string("rel-pa\"ss\\w0rd"))), mask),
            "unsafe branch name \"rel-***\"");
  EXPECT_EQ(maskAll(test::textOf(errorf("bad %q", std::string("line-one\nline-two\ttab"))), mask), "bad \"***\"");
}

TEST(MaskTest, MultiLineValuesAlsoMaskEachLine) {
  auto mask = buildMask({{"KEY", "-----BEGIN-----\r\nline-two\nab\n"}});
  EXPECT_NE(std::find(mask.begin(), mask.end(), "-----BEGIN-----"), mask.end());
  EXPECT_NE(std::find(mask.begin(), mask.end(), "line-two"), mask.end());
  EXPECT_EQ(std::find(mask.begin(), mask.end(), "ab"), mask.end());
  EXPECT_EQ(maskAll("x line-two y", mask), "x *** y");
  EXPECT_EQ(maskAll("ab", mask), "ab");
}

TEST(MaskTest, SequentialReplacementOnTheResultOfTheOneBefore) {
  // The second mask string only appears once the first has been replaced.
  std::vector<std::string> mask = {"secret", "x***y"};
  EXPECT_EQ(maskAll("xsecrety secretsecret", mask), "*** ******");
  // Occurrences do not overlap and are found left to right.
  EXPECT_EQ(maskAll("aaaaa", {"aaaa"}), "***a");
}

TEST(MaskTest, ScreenAgreesWithMaskAll) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab*AB+%=\r\n";
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int round = 0; round < 400; round++) {
    std::map<std::string, std::string> secrets;
    int count = 1 + rng() % 6;
    for (int i = 0; i < count; i++) secrets["S" + std::to_string(i)] = randomText(4 + rng() % 6);
    auto mask = buildMask(secrets);
    maskIndex ix = buildMaskIndex(mask);
    for (int t = 0; t < 20; t++) {
      std::string text = randomText(rng() % 60);
      if (rng() % 3 == 0 && !mask.empty()) text.insert(rng() % (text.size() + 1), mask[rng() % mask.size()]);
      ASSERT_EQ(maskText(ix, text), maskAll(text, mask)) << text;
    }
  }
}

TEST(MaskTest, SampledScreenFindsEveryOccurrenceOfLongValues) {
  // Values of 16 to 64 bytes let the screen look at every 13th position or fewer; a two-letter
  // alphabet makes near misses and occurrences at every offset common.
  std::mt19937 rng(99);
  auto randomText = [&](size_t n, const std::string& alphabet) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  size_t hits = 0;
  for (int round = 0; round < 300; round++) {
    std::map<std::string, std::string> secrets;
    int count = 1 + rng() % 12;
    for (int i = 0; i < count; i++) secrets["S" + std::to_string(i)] = randomText(16 + rng() % 49, "ab");
    auto mask = buildMask(secrets);
    maskIndex ix = buildMaskIndex(mask);
    EXPECT_GT(ix.stride, 1u);
    for (int t = 0; t < 30; t++) {
      std::string text = randomText(rng() % 400, t % 2 ? "ab" : "abc\n");
      if (rng() % 2 == 0) text.insert(rng() % (text.size() + 1), mask[rng() % mask.size()]);
      std::string want = maskAll(text, mask);
      if (want != text) {
        hits++;
        ASSERT_TRUE(mayHoldMask(ix, text)) << text;
      }
      ASSERT_EQ(maskText(ix, text), want) << text;
    }
  }
  EXPECT_GT(hits, 1000u);
  // Right at both ends of the text, and a text exactly as long as the value.
  auto mask = buildMask({{"K", "0123456789abcdefXYZ"}});
  maskIndex ix = buildMaskIndex(mask);
  for (size_t pad = 0; pad < 40; pad++) {
    EXPECT_TRUE(mayHoldMask(ix, std::string(pad, '-') + mask[0])) << pad;
    EXPECT_TRUE(mayHoldMask(ix, mask[0] + std::string(pad, '-'))) << pad;
    EXPECT_FALSE(mayHoldMask(ix, std::string(pad, '-') + mask[0].substr(1))) << pad;
  }
}

// The one-pass matcher against the plain sequential replacement: mask strings that overlap, hold
// one another, repeat, or only match across an earlier one's occurrence.
TEST(MaskTest, OnePassMatcherKeepsTheSequentialReplacement) {
  struct caseRow {
    std::vector<std::string> mask;
    std::string text;
    std::string want;
  };
  const std::vector<caseRow> table = {
      {{"abcd", "bcde"}, "abcde", "***e"},  // the first in the list wins the overlap
      {{"bcde", "abcd"}, "abcde", "a***"},
      {{"abcdef", "bcde"}, "abcdef bcde", "*** ***"},  // a string inside an earlier one
      {{"bcde", "abcdef"}, "abcdef", "a***f"},         // an earlier string inside a later one
      {{"aaaa"}, "aaaaaaaaa", "******a"},              // left to right, no overlaps
      {{"aaaa", "aaaa"}, "aaaaa", "***a"},             // a repeat finds nothing more
      {{"abab", "baba"}, "abababab", "******"},
      {{"baba", "abab"}, "abababab", "a***bab"},  // the rest of the text after the first's turn
      {{"xyzw", "zwxy"}, "xyzwxyzw", "******"},
      {{"zwxy", "xyzwxy"}, "xyzwxyzw", "xy***zw"},
      {{"abcd", "cdab"}, "abcdab", "***ab"},
      {{"long-secret-value", "secret"}, "long-secret-value secret", "*** ***"},
      {{"toolongforthetext"}, "toolong", "toolong"},
      {{"abcd"}, "abcd", "***"},
      {{"abcd"}, "", ""},
  };
  for (const auto& row : table) {
    maskIndex ix = buildMaskIndex(row.mask);
    EXPECT_TRUE(ix.starPlaces.empty());
    EXPECT_EQ(maskAll(row.text, row.mask), row.want) << row.text;
    EXPECT_EQ(maskText(ix, row.text), row.want) << row.text;
  }
  // A "*" in a mask string can match what an earlier replacement inserted: the sequential way then.
  maskIndex star = buildMaskIndex({"secret", "x***y", "secret", "*end", "start*", "in*side"});
  EXPECT_EQ(star.starPlaces, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(maskText(star, "xsecrety"), "***");
  EXPECT_EQ(maskText(star, "x***y"), "***");
  EXPECT_EQ(maskText(star, "secretend start*secret in*secretside"), "***** ****** in****side");
  EXPECT_EQ(maskAll("secretend start*secret in*secretside", star.mask), "***** ****** in****side");

  // Random lines over a small alphabet, secrets cut from one another so that they overlap often.
  std::mt19937 rng(4242);
  auto randomText = [&](size_t n, const std::string& alphabet) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  size_t masked = 0;
  for (int round = 0; round < 500; round++) {
    std::vector<std::string> mask;
    const std::string alphabet = round % 3 == 0 ? "ab*" : "abc";  // with "*": new matches after a replacement
    const std::string base = randomText(8 + rng() % 24, alphabet);
    const int count = 1 + rng() % 8;
    for (int i = 0; i < count; i++) {
      size_t from = rng() % (base.size() - 4);
      size_t len = 4 + rng() % (base.size() - from - 3);
      mask.push_back(rng() % 4 == 0 ? randomText(4 + rng() % 6, alphabet) : base.substr(from, len));
      if (rng() % 6 == 0) mask.push_back(mask[rng() % mask.size()]);  // a repeat
    }
    maskIndex ix = buildMaskIndex(mask);
    for (int t = 0; t < 20; t++) {
      std::string text = randomText(rng() % 80, alphabet);
      for (int k = rng() % 4; k > 0; k--)
        text.insert(rng() % (text.size() + 1), rng() % 2 ? base : mask[rng() % mask.size()]);
      const std::string want = maskAll(text, mask);
      if (want != text) masked++;
      ASSERT_EQ(maskText(ix, text), want) << "text " << text << " mask[0] " << mask[0];
    }
  }
  EXPECT_GT(masked, 5000u);
}

// A run is masked line by line, each line's ending kept as it came.
TEST(MaskTest, RunsAreMaskedLineByLine) {
  const auto mask = buildMask({{"A", "abcd"}, {"B", "cd\nef-gh"}});
  maskIndex ix = buildMaskIndex(mask);
  std::string out;
  appendMaskedRun(ix, "xabcd\r\nab\ncd\r\r\nef-gh\n\nabcd\r", out);
  EXPECT_EQ(out, "x***\r\nab\ncd\r\r\n***\n\n***\r");
}

TEST(MaskTest, ScreenWithoutMasksPassesEverything) {
  maskIndex ix = buildMaskIndex({});
  EXPECT_FALSE(mayHoldMask(ix, "anything at all"));
  EXPECT_EQ(maskText(ix, "text"), "text");
}

}  // namespace
}  // namespace fx
