#include "logstream/mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/text.h"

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

std::vector<std::string> buildMask(const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> mask;
  for (const auto& [name, value] : secrets) {
    (void)name;
    if (value.size() <= 3) continue;
    mask.push_back(value);
    mask.push_back(base64Encode(value));
    mask.push_back(queryEscape(value));
    if (value.find('\n') == std::string::npos) continue;
    for (std::string_view piece : split(value, '\n')) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (piece.size() > 3) mask.emplace_back(piece);
    }
  }
  return mask;
}

std::string maskAll(std::string_view s, const std::vector<std::string>& mask) {
  std::string cur(s);
  std::string next;
  for (const auto& m : mask) {
    if (m.empty()) continue;
    size_t pos = cur.find(m);
    if (pos == std::string::npos) continue;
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
  return ix;
}

namespace {

// Whether some mask string starts at p.
bool maskStartsAt(const maskIndex& ix, std::string_view s, size_t p) {
  uint32_t v = load4(s.data() + p);
  uint32_t slot = bloomSlot(v);
  if (!((ix.bloom[slot >> 6] >> (slot & 63)) & 1)) return false;
  if (!std::binary_search(ix.prefixes.begin(), ix.prefixes.end(), v)) return false;
  std::string_view rest = s.substr(p);
  for (const auto& m : ix.mask) {
    if (rest.size() >= m.size() && std::memcmp(rest.data(), m.data(), m.size()) == 0) return true;
  }
  return false;
}

}  // namespace

bool mayHoldMask(const maskIndex& ix, std::string_view s) {
  if (ix.mask.empty()) return false;
  if (ix.screenAll) return true;
  if (s.size() < ix.shortest) return false;
  const size_t last = s.size() - 4;  // the last position with four bytes
  const size_t stride = ix.stride;
  const uint64_t* grams = ix.grams.data();
  for (size_t i = 0; i <= last; i += stride) {
    uint32_t slot = bloomSlot(load4(s.data() + i));
    if (!((grams[slot >> 6] >> (slot & 63)) & 1)) continue;
    // An occurrence holding these four bytes starts at most stride - 1 bytes earlier, that is
    // after the sampled position before this one: each start is tried at most once.
    size_t from = i >= stride - 1 ? i - (stride - 1) : 0;
    for (size_t p = from; p <= i; p++) {
      if (maskStartsAt(ix, s, p)) return true;
    }
  }
  return false;
}

std::string maskText(const maskIndex& ix, std::string_view s) {
  if (!mayHoldMask(ix, s)) return std::string(s);
  return maskAll(s, ix.mask);
}

}  // namespace fx
