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
//
// It looks at the four bytes at every `stride`-th position only: with the shortest mask string of
// length L, stride is L - 3, so every occurrence of a mask string holds one sampled position whose
// four bytes lie inside it, at one of its first `stride` offsets. `grams` has a bit for each four
// bytes at those offsets of each mask string; a hit there is confirmed position by position against
// `bloom`/`prefixes` (the first four bytes of each mask string) and then the mask strings themselves.
struct maskIndex {
  std::vector<std::string> mask;
  std::vector<uint64_t> bloom;     // bit per hash of a mask string's first four bytes
  std::vector<uint32_t> prefixes;  // sorted distinct first-four-byte values
  std::vector<uint64_t> grams;     // bit per hash of the four bytes at offsets 0..stride-1
  size_t stride = 1;
  size_t shortest = 0;             // length of the shortest mask string
  bool screenAll = false;          // a mask string shorter than four bytes: always take the slow path
};
maskIndex buildMaskIndex(std::vector<std::string> mask);
bool mayHoldMask(const maskIndex& ix, std::string_view s);
// maskAll(s, ix.mask), with one fast scan when no mask string occurs in s.
std::string maskText(const maskIndex& ix, std::string_view s);

}  // namespace fx
