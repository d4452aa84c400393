/*
 * Matches names against wildcard patterns one path element at a time, and uses the same matcher to
 * walk the file system. parseElement turns a pattern element into tokens, runes decodes a name
 * into code points, and matchTokens runs the one over the other. matchPath does this for two
 * strings, while expandPattern does it for directory listings, level by level. A pattern is
 * checked as a whole before anything is compared, so a malformed one is reported whatever the
 * names are.
 */
#include "workspace/artifact_match.h"

#include <algorithm>
#include <cstdint>

#include "platform/files/files.h"
#include "platform/files/upload_file.h"
#include "platform/text/utf8.h"

namespace fx {

namespace {

// A byte that starts no valid UTF-8 sequence stands for itself: a value above the code points, one
// per byte, so that it never equals U+FFFD nor another invalid byte.
constexpr char32_t invalidByteBase = 0x110000;

// Decodes one UTF-8 code point at s[i]; an invalid or truncated sequence counts as one byte.
char32_t nextRune(std::string_view s, size_t& i) {
  char32_t cp = 0;
  size_t n = decodeUtf8(s.substr(i), cp);
  if (n == 0) {
    // Byte 0xFF becomes 0x1100FF, past the last code point 0x10FFFF.
    cp = invalidByteBase + static_cast<unsigned char>(s[i]);
    // At least one byte is consumed, so the loops that call this always move on; i must be below
    // s.size().
    n = 1;
  }
  i += n;
  return cp;
}

// Both bounds belong to the range. A reversed one such as z-a is accepted but holds no character,
// so its negated class matches any character.
struct classRange {
  char32_t lo;
  char32_t hi;
};

enum class tokenKind { literal, any, cls, star };

// One unit of a parsed element. A star covers a run of any length, so matches() answers false for
// it and matchTokens handles it before asking.
struct token {
  tokenKind kind = tokenKind::literal;
  char32_t ch = 0;                 // literal
  bool negated = false;            // cls
  std::vector<classRange> ranges;  // cls

  explicit token(tokenKind k) : kind(k) {}

  bool matches(char32_t c) const {
    switch (kind) {
      case tokenKind::literal:
        return c == ch;
      case tokenKind::any:
        return true;
      case tokenKind::cls: {
        bool in = std::any_of(ranges.begin(), ranges.end(),
                              [c](const classRange& r) { return r.lo <= c && c <= r.hi; });
        return in != negated;
      }
      case tokenKind::star:
        break;
    }
    return false;
  }
};

bool escapes(pathStyle st) { return st == pathStyle::posix; }

// One character of a class (a bound of a range): unescaped "-" and "]" are not allowed.
bool classChar(pathStyle st, std::string_view p, size_t& i, char32_t& out) {
  // On success i stands just past the character; an escaped "-" or "]" gets past this test because
  // p[i] is then the backslash.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (escapes(st) && p[i] == '\\') {
    i++;
    if (i >= p.size()) return false;
  }
  out = nextRune(p, i);
  return true;
}

// Cuts one element into tokens; false when it is malformed.
bool parseElement(pathStyle st, std::string_view p, std::vector<token>& out) {
  out.clear();
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      while (i < p.size() && p[i] == '*') i++;
      out.push_back(token(tokenKind::star));
      continue;
    }
    if (c == '?') {
      i++;
      out.push_back(token(tokenKind::any));
      continue;
    }
    if (c == '[') {
      i++;
      token t(tokenKind::cls);
      // Only a "^" in first place negates; a later one is an ordinary member of the class.
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        i++;
      }
      for (;;) {
        if (i >= p.size()) return false;  // unclosed
        // While the class is still empty, "]" falls through to classChar, which refuses it, so
        // "[]" and "[]a]" are both malformed.
        if (p[i] == ']' && !t.ranges.empty()) {
          i++;
          break;
        }
        classRange r{};
        if (!classChar(st, p, i, r.lo)) return false;
        r.hi = r.lo;
        // A "-" after a bound must be followed by another bound: "[a-z]" gives a to z, "[a-]" is
        // malformed.
        if (i < p.size() && p[i] == '-') {
          i++;
          if (!classChar(st, p, i, r.hi)) return false;
        }
        t.ranges.push_back(r);
      }
      out.push_back(std::move(t));
      continue;
    }
    if (escapes(st) && c == '\\') {
      i++;
      if (i >= p.size()) return false;  // dangling escape
    }
    token t(tokenKind::literal);
    t.ch = nextRune(p, i);
    out.push_back(t);
  }
  return true;
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) r.push_back(nextRune(s, i));
  return r;
}

// The wildcard match with one back-tracking point: the last star seen.
bool matchTokens(const std::vector<token>& toks, const std::vector<char32_t>& name) {
  size_t t = 0, n = 0;
  // SIZE_MAX means that no star has been seen yet, so a mismatch is final.
  size_t starTok = SIZE_MAX, starName = 0;
  while (n < name.size()) {
    if (t < toks.size() && toks[t].kind == tokenKind::star) {
      starTok = t++;
      starName = n;
      continue;
    }
    if (t < toks.size() && toks[t].matches(name[n])) {
      t++;
      n++;
      continue;
    }
    if (starTok == SIZE_MAX) return false;
    // The last star takes one more character and the tokens after it are tried again. With "*ab"
    // on "aab", "a" matches at 0 and "b" fails at 1; the retry from 1 matches both. Earlier stars
    // need no retry, since a later star can absorb whatever they would have given up.
    t = starTok + 1;
    n = ++starName;
  }
  while (t < toks.size() && toks[t].kind == tokenKind::star) t++;
  return t == toks.size();
}

// The views point into p, which must outlive them. The loop runs one step past the end to close
// the last element: "a//b/" gives "a" and "b".
std::vector<std::string_view> elements(pathStyle st, std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); i++) {
    if (i == p.size() || isSeparator(st, p[i])) {
      if (i > start) out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool hasMeta(pathStyle st, std::string_view s) {
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[') return true;
    if (escapes(st) && c == '\\') return true;
  }
  return false;
}

matchOutcome matchElement(pathStyle st, std::string_view pattern, std::string_view name) {
  std::vector<token> toks;
  if (!parseElement(st, pattern, toks)) return matchOutcome::malformed;
  return matchTokens(toks, runes(name)) ? matchOutcome::match : matchOutcome::noMatch;
}

bool wellFormed(pathStyle st, std::string_view pattern) {
  std::vector<token> toks;
  for (auto e : elements(st, pattern)) {
    if (!parseElement(st, e, toks)) return false;
  }
  return true;
}

// Checking the whole pattern first keeps the outcome malformed even where the element counts
// differ or an early element already fails.
matchOutcome matchPath(pathStyle st, std::string_view pattern, std::string_view path) {
  if (!wellFormed(st, pattern)) return matchOutcome::malformed;
  auto pe = elements(st, pattern);
  auto ne = elements(st, path);
  if (pe.size() != ne.size()) return matchOutcome::noMatch;
  for (size_t i = 0; i < pe.size(); i++) {
    if (matchElement(st, pe[i], ne[i]) != matchOutcome::match) return matchOutcome::noMatch;
  }
  return matchOutcome::match;
}

bool refusedArtifactPattern(pathStyle st, std::string_view pattern) {
  if (pattern.find("..") != std::string_view::npos) return true;
  if (isAbsolutePath(st, pattern)) return true;
  return volumeNameLength(st, pattern) > 0;
}

// Neither ".." nor an absolute pattern is refused here; callers run refusedArtifactPattern first.
expansion expandPattern(const std::string& root, std::string_view pattern) {
  const pathStyle st = hostPathStyle();
  expansion out;
  if (!wellFormed(st, pattern)) {
    out.malformed = true;
    return out;
  }
  // The elements are views into this string, so it has to live as long as they do.
  const std::string cleaned = cleanPath(st, pattern);
  const auto elems = elements(st, cleaned);

  auto firstMeta = std::find_if(elems.begin(), elems.end(), [st](std::string_view e) { return hasMeta(st, e); });
  std::string base = root;
  for (auto it = elems.begin(); it != firstMeta; ++it) base = joinPath(st, base, *it);
  if (firstMeta == elems.end()) {
    fileStatus fs;
    if (!lstatPath(base, fs)) out.matches.push_back(base);
    return out;
  }

  std::vector<std::string> dirs{base};
  std::vector<std::string> names;
  std::vector<token> toks;
  for (auto it = firstMeta; it != elems.end(); ++it) {
    // Each element is parsed once for all the names it is compared with.
    if (!parseElement(st, *it, toks)) {
      dirs.clear();
      break;
    }
    std::vector<std::string> next;
    for (const auto& d : dirs) {
      names.clear();
      // A failed listing drops only this directory, and the others still give their matches.
      if (listDirNames(d, names)) continue;
      for (const auto& n : names) {
        if (matchTokens(toks, runes(n))) next.push_back(joinPath(st, d, n));
      }
    }
    // The matches of one level are the directories of the next; after the last element they are
    // the result, files included.
    dirs = std::move(next);
    if (dirs.empty()) break;
  }
  out.matches = std::move(dirs);
  return out;
}

}  // namespace fx
