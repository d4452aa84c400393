// The artifact pattern matcher. The first byte picks the path style, the rest is a pattern and a name
// cut at the first NUL. Properties: nothing crashes; matchElement agrees with a plain recursive
// matcher written straight from the pattern rules; matchPath on one element agrees with matchElement.
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "workspace/artifact_match.h"

namespace {

using fx::pathStyle;

// One character: a code point, or for a byte that starts no valid UTF-8 sequence a value of its own
// above the code-point range, so that two different bytes are two different characters.
uint32_t decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto bad = [&] {
    i++;
    return 0x110000u + b;
  };
  if (b < 0x80) {
    i++;
    return b;
  }
  size_t len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC0 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return bad();
  uint32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return bad();
    cp = cp << 6 | (c & 0x3F);
  }
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  i += len;
  return cp;
}

struct reference {
  pathStyle st;
  std::string_view pat;
  std::vector<uint32_t> name;
  std::vector<int8_t> memo;  // (pattern offset, name index) -> -1 unknown, 0 no, 1 yes

  bool escapes() const { return st == pathStyle::posix; }

  // A class bound at pat[i]: its value, or none when malformed.
  std::optional<uint32_t> bound(size_t& i) const {
    if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return std::nullopt;
    if (escapes() && pat[i] == '\\' && ++i >= pat.size()) return std::nullopt;
    return decode(pat, i);
  }

  // The class opening at pat[i] ("["): whether c is in it, with i moved past it; none when malformed.
  std::optional<bool> classAt(size_t& i, uint32_t c) const {
    i++;
    bool negated = i < pat.size() && pat[i] == '^';
    if (negated) i++;
    bool in = false;
    for (int items = 0;; items++) {
      if (i >= pat.size()) return std::nullopt;
      if (pat[i] == ']' && items > 0) {
        i++;
        return in != negated;
      }
      auto lo = bound(i);
      if (!lo) return std::nullopt;
      uint32_t hi = *lo;
      if (i < pat.size() && pat[i] == '-') {
        i++;
        auto h = bound(i);
        if (!h) return std::nullopt;
        hi = *h;
      }
      in = in || (*lo <= c && c <= hi);
    }
  }

  bool wellFormed() const {
    for (size_t i = 0; i < pat.size();) {
      if (pat[i] == '[') {
        if (!classAt(i, 0)) return false;
      } else if (escapes() && pat[i] == '\\') {
        if (++i >= pat.size()) return false;
        decode(pat, i);
      } else {
        decode(pat, i);
      }
    }
    return true;
  }

  bool match(size_t p, size_t n) {
    int8_t& m = memo[p * (name.size() + 1) + n];
    if (m < 0) m = matchUncached(p, n) ? 1 : 0;
    return m == 1;
  }

  bool matchUncached(size_t p, size_t n) {
    if (p == pat.size()) return n == name.size();
    if (pat[p] == '*') {
      for (size_t k = n; k <= name.size(); k++) {
        if (match(p + 1, k)) return true;
      }
      return false;
    }
    if (n == name.size()) return false;
    size_t next = p;
    bool one = false;
    if (pat[p] == '?') {
      next++;
      one = true;
    } else if (pat[p] == '[') {
      one = classAt(next, name[n]).value_or(false);
    } else {
      if (escapes() && pat[p] == '\\') next++;
      one = decode(pat, next) == name[n];
    }
    return one && match(next, n + 1);
  }
};

fx::matchOutcome referenceMatch(pathStyle st, std::string_view pattern, std::string_view name) {
  reference r{st, pattern, {}, {}};
  if (!r.wellFormed()) return fx::matchOutcome::malformed;
  for (size_t i = 0; i < name.size();) r.name.push_back(decode(name, i));
  r.memo.assign((pattern.size() + 1) * (r.name.size() + 1), -1);
  return r.match(0, 0) ? fx::matchOutcome::match : fx::matchOutcome::noMatch;
}

std::string withoutSeparators(pathStyle st, std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!fx::isSeparator(st, c)) out.push_back(c);
  }
  return out;
}

const char* outcomeName(fx::matchOutcome o) {
  return o == fx::matchOutcome::match ? "match" : o == fx::matchOutcome::noMatch ? "noMatch" : "malformed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pathStyle st = data[0] & 1 ? pathStyle::windows : pathStyle::posix;
  auto [rawPattern, rawName] = fx::fuzz::cutAtNul(fx::fuzz::asText(data + 1, size - 1));

  // Whole strings, separators and all: only that nothing breaks.
  (void)fx::matchPath(st, rawPattern, rawName);
  (void)fx::wellFormed(st, rawPattern);
  (void)fx::hasMeta(st, rawPattern);
  (void)fx::refusedArtifactPattern(st, rawPattern);

  std::string pattern = withoutSeparators(st, rawPattern);
  std::string name = withoutSeparators(st, rawName);
  fx::matchOutcome got = fx::matchElement(st, pattern, name);
  if (pattern.size() <= 256 && name.size() <= 256) {
    fx::matchOutcome want = referenceMatch(st, pattern, name);
    if (got != want) {
      fx::fuzz::broken("matchElement agrees with the reference",
                       std::string(outcomeName(got)) + " instead of " + outcomeName(want));
    }
  }
  fx::fuzz::require(fx::wellFormed(st, pattern) == (got != fx::matchOutcome::malformed),
                    "wellFormed agrees with matchElement");
  if (!pattern.empty() && !name.empty()) {
    fx::fuzz::require(fx::matchPath(st, pattern, name) == got, "matchPath of one element is matchElement");
  }
  return 0;
}
