/*
 * Checks the text form of durations in both directions, and rounding to a multiple. The parsing
 * tables hand text to parseDuration, which returns an error and writes its result through an
 * output argument, so both are examined. Formatting is compared with exact strings, then fed back
 * through the parser to show that no nanosecond is lost. Values at both ends of the signed 64-bit
 * range recur, because that is where sums, negation and rounding could overflow.
 */
#include "platform/text/duration.h"
#include "support/expect_ok.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace fx {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The negative end reaches one nanosecond further than the positive one, so kMin has no positive
// counterpart in int64_t and cannot be handled by a plain signed negation.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The 0.3333333333333333333h row is a hair under a third of an hour: cut off exactly it would be
// 1199999999999ns, yet the full 1200000000000ns is expected. In 1.0000000001s the surplus is a
// tenth of a nanosecond and does vanish.
TEST(ParseDurationTest, AcceptsTheUnitLetterForm) {
  struct {
    const char* text;
    duration want;
  } cases[] = {
      {"0", duration{0}},
      {"+0", duration{0}},
      {"-0", duration{0}},
      {"0s", duration{0}},
      {"45m", minutes(45)},
      {"1h30m", minutes(90)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-5m", -minutes(5)},
      {"+5m", minutes(5)},
      {"2.5s", milliseconds(2500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},  // micro sign
      {"3\xCE\xBCs", microseconds(3)},  // Greek mu
      {"100ns", nanoseconds(100)},
      {"1.0000000001s", nanoseconds(1000000000)},  // digits below a nanosecond are dropped
      {"0.3333333333333333333h", minutes(20)},
      {"9223372036854775807ns", duration{kMax}},
      {"-9223372036854775808ns", duration{kMin}},
      {"2562047h47m16.854775807s", duration{kMax}},
      {"-2562047h47m16.854775808s", duration{kMin}},
  };
  for (const auto& c : cases) {
    // Starts from a value that no row expects, so a parser that reports success without writing
    // its result is caught, even for the zero rows.
    duration got{12345};
    error e = parseDuration(c.text, got);
    EXPECT_OK(e) << c.text << ": " << e.text;
    EXPECT_EQ(got.count(), c.want.count()) << c.text;
  }
}

// A lone zero may omit its unit, but 0.0 may not. 2562047h47m16.854775808s is one nanosecond over
// kMax and is refused here, while the same digits with a minus sign are exactly kMin and are
// accepted above.
TEST(ParseDurationTest, RefusesEverythingElseAndLeavesTheOutputAlone) {
  const char* cases[] = {
      "",
      "-",
      "+",
      "s",
      ".",
      ".s",
      "-.s",
      "1",
      "10",
      "0.0",
      "1.5",
      "5 m",
      " 5m",
      "5m ",
      "5M",
      "5H",
      "1d",
      "5mss",
      "1h-5m",
      "--5m",
      "5sm?",
      "3\xC2s",
      "\xB5s",
      "1e3s",
      "0x10s",
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "2562048h",
      "99999999999999999999s",
      "2562047h47m16.854775808s",
  };
  for (const char* text : cases) {
    duration got{777};
    error e = parseDuration(text, got);
    EXPECT_TRUE(e) << "accepted: \"" << text << "\"";
    EXPECT_FALSE(test::textOf(e).empty()) << text;
    EXPECT_EQ(got.count(), 777) << text;
  }
}

TEST(ParseDurationTest, ErrorTextNamesTheInput) {
  duration got{0};
  EXPECT_EQ(test::textOf(parseDuration("5x", got)), "unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(test::textOf(parseDuration("15", got)), "missing unit in duration \"15\"");
  EXPECT_EQ(test::textOf(parseDuration("abc", got)), "invalid duration \"abc\"");
}

// Below a minute a single unit carries the fraction; from a minute up the smaller units stay even
// when zero, as in 1h0m0s.
TEST(FormatDurationTest, PrintsLargestUnitFirst) {
  struct {
    duration d;
    const char* want;
  } cases[] = {
      {duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(1001), "1.001\xC2\xB5s"},
      {milliseconds(850), "850ms"},
      {nanoseconds(1100000), "1.1ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1234), "1.234s"},
      {milliseconds(2500), "2.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {minutes(30), "30m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + milliseconds(1), "1h0m0.001s"},
      {hours(100) + minutes(2) + seconds(3), "100h2m3s"},
      {-minutes(5), "-5m0s"},
      {-nanoseconds(1), "-1ns"},
      {-milliseconds(1500), "-1.5s"},
      {duration{kMax}, "2562047h47m16.854775807s"},
      {duration{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatDurationTest, ReadsBackToTheSameValue) {
  const int64_t values[] = {0,         1,          -1,   999,  1000,     1500,          999999,         1000000,
                            123456789, 1000000000, kMax, kMin, kMin + 1, 3600000000001, -86400000000000};
  for (int64_t v : values) {
    duration back{42};
    ASSERT_OK(parseDuration(formatDuration(duration{v}), back)) << v;
    EXPECT_EQ(back.count(), v);
  }
}

TEST(RoundDurationTest, RoundsHalvesAwayFromZeroWithoutOverflow) {
  struct {
    int64_t d, m, want;
  } cases[] = {
      {1234567, 1000, 1235000},
      {1234499, 1000, 1234000},
      {1500, 1000, 2000},
      {-1500, 1000, -2000},
      {-1499, 1000, -1000},
      {2500, 1000, 3000},
      {1000, 1000, 1000},
      {0, 1000, 0},
      {1234, 0, 1234},  // m <= 0: unchanged
      {1234, -10, 1234},
      {kMax, 1000, kMax},  // would pass the maximum
      {kMin, 1000, kMin},  // would pass the minimum
      {kMax, 2, kMax},
      {kMin, 3, kMin},
      {kMax - 400, 1000, kMax - 807},  // 9223372036854775000
  };
  // For kMax by 1000 the remainder is 807, so rounding up would pass the range and the input comes
  // back unchanged; kMax - 400 leaves 407, under half, and goes down to 9223372036854775000. kMax
  // by 2 is an exact half that would also round out of range.
  for (const auto& c : cases)
    EXPECT_EQ(roundDuration(duration{c.d}, duration{c.m}).count(), c.want) << c.d << " by " << c.m;
}

}  // namespace
}  // namespace fx
