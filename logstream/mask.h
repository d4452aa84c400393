// Hiding secret values in build output: the mask list and its fast screening.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fx {

// The mask list of a job's secrets: for each value longer than 3 bytes, the value, its Base64 form and
// its query-escaped form, adjacent and in that order; then, for a value that spans several lines, each
// of its lines (split at line feeds, one trailing carriage return removed) longer than 3 bytes.
std::vector<std::string> buildMask(const std::map<std::string, std::string>& secrets);

// Every occurrence of each mask string, in list order, replaced by "***" (left to right, no overlaps,
// each replacement on the result of the one before).
std::string maskAll(std::string_view s, const std::vector<std::string>& mask);

// A screen over the mask list that tells, in one pass over a text, whether any mask string occurs in
// it. When none does, maskAll would return the text unchanged.
struct maskIndex {
  std::vector<std::string> mask;
  std::vector<uint64_t> bloom;     // bit per hash of a mask string's first four bytes
  std::vector<uint32_t> prefixes;  // sorted distinct first-four-byte values
  bool screenAll = false;          // a mask string shorter than four bytes: always take the slow path
};
maskIndex buildMaskIndex(std::vector<std::string> mask);
bool mayHoldMask(const maskIndex& ix, std::string_view s);
// maskAll(s, ix.mask), with one fast scan when no mask string occurs in s.
std::string maskText(const maskIndex& ix, std::string_view s);

}  // namespace fx
