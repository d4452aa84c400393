#include "logstream/mask.h"

#include <algorithm>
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
  ix.bloom.assign((size_t(1) << bloomBits) / 64, 0);
  for (const auto& m : ix.mask) {
    if (m.size() < 4) {
      ix.screenAll = true;
      continue;
    }
    uint32_t v = load4(m.data());
    uint32_t slot = bloomSlot(v);
    ix.bloom[slot >> 6] |= uint64_t(1) << (slot & 63);
    ix.prefixes.push_back(v);
  }
  std::sort(ix.prefixes.begin(), ix.prefixes.end());
  ix.prefixes.erase(std::unique(ix.prefixes.begin(), ix.prefixes.end()), ix.prefixes.end());
  return ix;
}

bool mayHoldMask(const maskIndex& ix, std::string_view s) {
  if (ix.mask.empty()) return false;
  if (ix.screenAll) return true;
  if (s.size() < 4) return false;
  const char* p = s.data();
  const char* last = s.data() + s.size() - 4;
  const uint64_t* bloom = ix.bloom.data();
  for (; p <= last; p++) {
    uint32_t v = load4(p);
    uint32_t slot = bloomSlot(v);
    if ((bloom[slot >> 6] >> (slot & 63)) & 1) {
      // A candidate start: confirm the exact four bytes, then some full mask string here.
      if (!std::binary_search(ix.prefixes.begin(), ix.prefixes.end(), v)) continue;
      std::string_view rest(p, s.data() + s.size() - p);
      for (const auto& m : ix.mask) {
        if (rest.size() >= m.size() && std::memcmp(rest.data(), m.data(), m.size()) == 0) return true;
      }
    }
  }
  return false;
}

std::string maskText(const maskIndex& ix, std::string_view s) {
  if (!mayHoldMask(ix, s)) return std::string(s);
  return maskAll(s, ix.mask);
}

}  // namespace fx
