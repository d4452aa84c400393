// Duration text: parsing "1h30m"-style texts and printing the largest-unit-first form.
#include "platform/text/duration.h"

#include <cstdint>
#include <limits>

namespace fx {

namespace {

constexpr uint64_t kLimit = uint64_t(1) << 63;  // magnitude of the smallest int64

struct unitEntry {
  std::string_view name;
  uint64_t ns;
};

// "µs" is accepted both as MICRO SIGN (U+00B5) and as GREEK SMALL LETTER MU (U+03BC).
constexpr unitEntry kUnits[] = {
    {"ns", 1},       {"us", 1000},         {"\xC2\xB5s", 1000},          {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000ull}, {"m", 60ull * 1000000000ull}, {"h", 3600ull * 1000000000ull},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

error invalid(std::string_view orig) { return makeError("invalid duration \"" + std::string(orig) + "\""); }

// Reads the leading decimal integer; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction; digits beyond what fits are dropped (they cannot matter).
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

error parseDuration(std::string_view text, duration& out) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = duration{0};
    return noError();
  }
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid(orig);
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return invalid(orig);  // "." or "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return makeError("missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view unitName = s.substr(0, i);
    s.remove_prefix(i);

    uint64_t unit = 0;
    for (const auto& u : kUnits)
      if (u.name == unitName) unit = u.ns;
    if (unit == 0)
      return makeError("unknown unit \"" + std::string(unitName) + "\" in duration \"" + std::string(orig) + "\"");

    if (v > kLimit / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return invalid(orig);
    }
    total += v;
    if (total > kLimit) return invalid(orig);
  }
  if (neg) {
    // total <= 2^63 here; two's complement negation gives the exact result, INT64_MIN included.
    out = duration{int64_t(~total + 1)};
    return noError();
  }
  if (total > kLimit - 1) return invalid(orig);
  out = duration{int64_t(total)};
  return noError();
}

namespace {

// Writes the fraction of v / 10^prec before w (right to left), without trailing zeros and without
// the point when the fraction is zero; returns v / 10^prec.
uint64_t putFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void putInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? ~uint64_t(n) + 1 : uint64_t(n);

  if (u < 1000000000ull) {
    // Below one second: a smaller unit, so that 1.5µs reads as such and not as 0.0000015s.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFrac(buf, w, u, prec);
    putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = putFrac(buf, w, u, 9);
    putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {
bool lessThanHalf(int64_t x, int64_t y) { return uint64_t(x) + uint64_t(x) < uint64_t(y); }
}  // namespace

duration roundDuration(duration d, duration m) {
  const int64_t dv = d.count();
  const int64_t mv = m.count();
  if (mv <= 0) return d;
  int64_t r = dv % mv;
  if (dv < 0) {
    r = -r;
    if (lessThanHalf(r, mv)) return duration{dv + r};
    // dv - mv + r without signed overflow: the result fits unless it passes the minimum.
    if (dv >= std::numeric_limits<int64_t>::min() + (mv - r)) return duration{dv - (mv - r)};
    return duration{std::numeric_limits<int64_t>::min()};
  }
  if (lessThanHalf(r, mv)) return duration{dv - r};
  if (dv <= std::numeric_limits<int64_t>::max() - (mv - r)) return duration{dv + (mv - r)};
  return duration{std::numeric_limits<int64_t>::max()};
}

}  // namespace fx
