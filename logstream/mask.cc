#include "logstream/mask.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "platform/text/text.h"

namespace fx {
namespace {

constexpr unsigned bloomBits = 18;  // 32 KiB: stays in the first-level caches

inline uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t bloomSlot(uint32_t v) { return (v * 2654435761u) >> (32 - bloomBits); }

}  // namespace

namespace {

// RFC 3986 percent-encoding with lower-case hexadecimal digits, as some libraries write it.
std::string lowerHexEscapes(std::string s) {
  for (size_t i = 0; i + 2 < s.size(); i++) {
    if (s[i] != '%') continue;
    for (size_t k = i + 1; k <= i + 2; k++) {
      if (s[k] >= 'A' && s[k] <= 'F') s[k] = static_cast<char>(s[k] - 'A' + 'a');
    }
    i += 2;
  }
  return s;
}

// What JavaScript's encodeURIComponent makes of a value: RFC 3986 percent-encoding that also keeps
// "!", "'", "(", ")" and "*".
std::string uriComponentEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.!~*'()", c) != nullptr;
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Base64 with the URL-safe alphabet ("-" and "_") and without padding, as tokens and JWTs carry it.
std::string base64urlEncode(std::string_view data) {
  std::string s = base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The quoted form's inside: how the value reads in the agent's own texts (%q) and, for quotes,
// backslashes and line ends, in JSON.
std::string quotedInside(std::string_view value) {
  std::string q = quote(value);
  return q.substr(1, q.size() - 2);
}

// base64(1) wraps its output at 76 columns: each line of a long encoding is masked on its own. The
// full lines go to forms; the last, shorter one to tails.
constexpr size_t base64LineWidth = 76;

void addPieces(std::vector<std::string>& forms, std::vector<std::string>& tails, std::string_view text) {
  if (text.size() <= base64LineWidth) return;
  size_t at = 0;
  for (; at + base64LineWidth <= text.size(); at += base64LineWidth)
    forms.emplace_back(text.substr(at, base64LineWidth));
  if (at < text.size()) tails.emplace_back(text.substr(at));
}

// The screen samples every (shortest - 3)-th position: a last line of a wrapped encoding shorter than
// this is masked only when some other mask string is as short, so that it never slows the screen.
constexpr size_t shortTail = 16;

}  // namespace

std::vector<std::string> buildMask(const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> mask, tails;
  for (const auto& [name, value] : secrets) {
    (void)name;
    if (value.size() <= 3) continue;
    const std::string b64 = base64Encode(value);
    const std::string b64lf = base64Encode(value + "\n");  // echo "$VALUE" | base64
    const std::string uri = pathSegmentEscape(value);
    mask.push_back(value);
    mask.push_back(b64);
    mask.push_back(queryEscape(value));
    mask.push_back(b64lf);
    mask.push_back(uri);
    mask.push_back(lowerHexEscapes(uri));
    mask.push_back(uriComponentEscape(value));
    mask.push_back(base64urlEncode(value));
    mask.push_back(quotedInside(value));
    addPieces(mask, tails, b64);
    addPieces(mask, tails, b64lf);
    if (value.find('\n') == std::string::npos) continue;
    for (std::string_view piece : split(value, '\n')) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (piece.size() > 3) mask.emplace_back(piece);
    }
  }
  size_t shortest = SIZE_MAX;
  for (const auto& m : mask) shortest = std::min(shortest, m.size());
  for (auto& t : tails) {
    if (t.size() >= std::min(shortest, shortTail)) mask.push_back(std::move(t));
  }
  // Longest first: a value that holds another is replaced whole before the shorter one could cut
  // it up, so no piece of the longer one is left in view. Repeats would find nothing more.
  std::stable_sort(mask.begin(), mask.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> distinct;
  distinct.reserve(mask.size());
  size_t run = 0;  // where the strings of the current length begin in distinct
  for (auto& m : mask) {
    if (!distinct.empty() && distinct.back().size() != m.size()) run = distinct.size();
    if (std::find(distinct.begin() + static_cast<std::ptrdiff_t>(run), distinct.end(), m) != distinct.end()) continue;
    distinct.push_back(std::move(m));
  }
  return distinct;
}

namespace {

// Replaces every occurrence of m (not empty) in cur by "***", left to right, in one turn; next is the
// scratch string the result is built in (cur and next are swapped when m occurs).
void replaceEvery(std::string& cur, const std::string& m, std::string& next) {
  assert(!m.empty());
  size_t pos = cur.find(m);
  if (pos == std::string::npos) return;
  next.clear();
  size_t from = 0;
  while (pos != std::string::npos) {
    next.append(cur, from, pos - from);
    next += "***";
    from = pos + m.size();
    pos = cur.find(m, from);
  }
  next.append(cur, from, std::string::npos);
  cur.swap(next);
}

}  // namespace

std::string maskAll(std::string_view s, const std::vector<std::string>& mask) {
  std::string cur(s);
  std::string next;
  for (const auto& m : mask) {
    if (m.empty()) continue;
    replaceEvery(cur, m, next);
  }
  return cur;
}

maskIndex buildMaskIndex(std::vector<std::string> mask) {
  maskIndex ix;
  ix.mask = std::move(mask);
  if (ix.mask.empty()) return ix;
  ix.shortest = SIZE_MAX;
  for (const auto& m : ix.mask) {
    if (m.size() < 4) ix.screenAll = true;
    ix.shortest = std::min(ix.shortest, m.size());
  }
  if (ix.screenAll) return ix;
  // Very long strides only save little; a short one keeps the gram set, and false hits, small.
  ix.stride = std::min<size_t>(ix.shortest - 3, 32);
  ix.bloom.assign((size_t(1) << bloomBits) / 64, 0);
  ix.grams.assign((size_t(1) << bloomBits) / 64, 0);
  for (const auto& m : ix.mask) {
    uint32_t v = load4(m.data());
    uint32_t slot = bloomSlot(v);
    ix.bloom[slot >> 6] |= uint64_t(1) << (slot & 63);
    ix.prefixes.push_back(v);
    for (size_t off = 0; off < ix.stride; off++) {
      uint32_t g = bloomSlot(load4(m.data() + off));
      ix.grams[g >> 6] |= uint64_t(1) << (g & 63);
    }
  }
  std::sort(ix.prefixes.begin(), ix.prefixes.end());
  ix.prefixes.erase(std::unique(ix.prefixes.begin(), ix.prefixes.end()), ix.prefixes.end());

  // The matcher: distinct strings by first place, grouped under their first four bytes.
  std::vector<std::string_view> seen;
  for (uint32_t i = 0; i < ix.mask.size(); i++) {
    const std::string& m = ix.mask[i];
    if (m.front() == '*' || m.back() == '*' || m.find("***") != std::string::npos) ix.starPlaces.push_back(i);
    if (std::find(seen.begin(), seen.end(), std::string_view(m)) != seen.end()) continue;
    seen.emplace_back(m);
    ix.distinct.push_back(i);
  }
  std::vector<uint32_t> counts(ix.prefixes.size() + 1, 0);
  auto prefixSlot = [&](uint32_t id) {
    uint32_t v = load4(ix.mask[ix.distinct[id]].data());
    return static_cast<size_t>(std::lower_bound(ix.prefixes.begin(), ix.prefixes.end(), v) - ix.prefixes.begin());
  };
  for (uint32_t id = 0; id < ix.distinct.size(); id++) counts[prefixSlot(id) + 1]++;
  for (size_t k = 1; k < counts.size(); k++) counts[k] += counts[k - 1];
  ix.prefixStart = counts;
  ix.byPrefix.assign(ix.distinct.size(), 0);
  for (uint32_t id = 0; id < ix.distinct.size(); id++) ix.byPrefix[counts[prefixSlot(id)]++] = id;
  return ix;
}

namespace {

// Whether some mask string starts at p: those with the four bytes there are compared.
bool maskStartsAt(const maskIndex& ix, std::string_view s, size_t p) {
  uint32_t v = load4(s.data() + p);
  uint32_t slot = bloomSlot(v);
  if (!((ix.bloom[slot >> 6] >> (slot & 63)) & 1)) return false;
  auto it = std::lower_bound(ix.prefixes.begin(), ix.prefixes.end(), v);
  if (it == ix.prefixes.end() || *it != v) return false;
  const size_t k = static_cast<size_t>(it - ix.prefixes.begin());
  const size_t rest = s.size() - p;
  for (uint32_t j = ix.prefixStart[k]; j < ix.prefixStart[k + 1]; j++) {
    const std::string& m = ix.mask[ix.distinct[ix.byPrefix[j]]];
    if (rest >= m.size() && std::memcmp(s.data() + p + 4, m.data() + 4, m.size() - 4) == 0) return true;
  }
  return false;
}

}  // namespace

size_t findMaskStart(const maskIndex& ix, std::string_view s, size_t from) {
  if (ix.mask.empty() || ix.screenAll || s.size() < from + ix.shortest) return std::string_view::npos;
  const size_t last = s.size() - 4;  // the last position with four bytes
  const size_t stride = ix.stride;
  const uint64_t* grams = ix.grams.data();
  for (size_t i = from; i <= last; i += stride) {
    uint32_t slot = bloomSlot(load4(s.data() + i));
    if (!((grams[slot >> 6] >> (slot & 63)) & 1)) continue;
    // An occurrence holding these four bytes starts at most stride - 1 bytes earlier, that is
    // after the sampled position before this one: each start is tried at most once.
    const size_t first = i >= from + stride - 1 ? i - (stride - 1) : from;
    for (size_t p = first; p <= i; p++) {
      if (maskStartsAt(ix, s, p)) return p;
    }
  }
  return std::string_view::npos;
}

bool mayHoldMask(const maskIndex& ix, std::string_view s) {
  if (ix.screenAll) return true;
  return findMaskStart(ix, s, 0) != std::string_view::npos;
}

namespace {

// The ids of the distinct mask strings that occur in s (with repeats): the starts that the sampled
// screen points at are tried, each once.
void findPresent(const maskIndex& ix, std::string_view s, std::vector<uint32_t>& present) {
  if (s.size() < ix.shortest) return;
  const size_t last = s.size() - 4;
  const size_t stride = ix.stride;
  const uint64_t* grams = ix.grams.data();
  const uint64_t* bloom = ix.bloom.data();
  size_t untried = 0;  // the first start not tried yet
  for (size_t i = 0; i <= last; i += stride) {
    uint32_t g = bloomSlot(load4(s.data() + i));
    if (!((grams[g >> 6] >> (g & 63)) & 1)) continue;
    size_t p = i >= stride - 1 ? i - (stride - 1) : 0;
    if (p < untried) p = untried;
    for (; p <= i; p++) {
      const uint32_t v = load4(s.data() + p);
      const uint32_t slot = bloomSlot(v);
      if (!((bloom[slot >> 6] >> (slot & 63)) & 1)) continue;
      auto it = std::lower_bound(ix.prefixes.begin(), ix.prefixes.end(), v);
      if (it == ix.prefixes.end() || *it != v) continue;
      const size_t k = static_cast<size_t>(it - ix.prefixes.begin());
      for (uint32_t j = ix.prefixStart[k]; j < ix.prefixStart[k + 1]; j++) {
        const uint32_t id = ix.byPrefix[j];
        const std::string& m = ix.mask[ix.distinct[id]];
        if (s.size() - p >= m.size() && std::memcmp(s.data() + p + 4, m.data() + 4, m.size() - 4) == 0) {
          present.push_back(id);
        }
      }
    }
    untried = i + 1;
  }
}

}  // namespace

// maskAll's turns, taken only by the mask strings that can find something at their turn. Earlier
// replacements only put "***" between pieces of s, so an occurrence that overlaps no inserted "***"
// lies inside one piece, that is in s; one that overlaps an inserted "***" holds all of it, or begins
// or ends inside it (the strings are longer than three bytes), so its string holds "***" or begins or
// ends with "*". Any other string that does not occur in s finds nothing at its turn; nor does a
// repeat of one, the first having replaced every occurrence that it could.
void appendMasked(const maskIndex& ix, std::string_view s, std::string& out) {
  if (!mayHoldMask(ix, s)) {
    out.append(s);
    return;
  }
  if (ix.screenAll) {
    out += maskAll(s, ix.mask);
    return;
  }
  thread_local std::vector<uint32_t> places;
  places.clear();
  findPresent(ix, s, places);
  for (uint32_t& p : places) p = ix.distinct[p];
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  if (places.empty()) {
    out.append(s);
    return;
  }
  const size_t found = places.size();
  places.insert(places.end(), ix.starPlaces.begin(), ix.starPlaces.end());
  std::inplace_merge(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(found), places.end());
  thread_local std::string cur, next;
  cur.assign(s);
  uint32_t before = UINT32_MAX;
  for (uint32_t place : places) {
    if (place == before) continue;  // both found and able to match across a "***"
    before = place;
    const std::string& m = ix.mask[place];
    replaceEvery(cur, m, next);
  }
  out += cur;
  // A very long line does not pin its copies for the rest of the thread's life.
  if (cur.capacity() > (size_t(1) << 16)) std::string().swap(cur);
  if (next.capacity() > (size_t(1) << 16)) std::string().swap(next);
}

void appendMaskedRun(const maskIndex& ix, std::string_view run, std::string& out) {
  size_t copied = 0;  // run[0, copied) is in out
  for (;;) {
    // The next line that may hold a mask string; the lines before it go in as they are.
    const size_t hit = ix.screenAll ? copied : findMaskStart(ix, run, copied);
    if (hit == std::string_view::npos || hit >= run.size()) break;
    size_t start = hit;
    while (start > copied && run[start - 1] != '\n') start--;
    const void* lf = std::memchr(run.data() + hit, '\n', run.size() - hit);
    const size_t taken = lf == nullptr ? run.size()
                                       : static_cast<size_t>(static_cast<const char*>(lf) - run.data()) + 1;
    size_t end = lf == nullptr ? run.size() : taken - 1;
    if (end > start && run[end - 1] == '\r') end--;
    out.append(run.data() + copied, start - copied);
    appendMasked(ix, run.substr(start, end - start), out);
    out.append(run.data() + end, taken - end);  // the line's ending as it came
    copied = taken;
  }
  out.append(run.data() + copied, run.size() - copied);
}

}  // namespace fx
