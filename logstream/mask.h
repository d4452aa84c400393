// Hiding secret values in build output: the mask list and its fast screening.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fx {

// The mask list of a job's secrets. For each value longer than 3 bytes: the value; its Base64 form,
// and that of the value with a line feed after it (what `echo "$VALUE" | base64` prints), each also
// cut into the 76-column lines that base64(1) prints when it is longer (the last, shorter line only
// when it has 16 characters or more, or some other mask string is no longer); its query-escaped form; its
// RFC 3986 percent-encoding with upper-case and with lower-case hexadecimal digits, and as
// encodeURIComponent writes it; its unpadded base64url form; the inside of its quoted form (%q), as
// the agent's own error texts carry it; and, for a value that spans several lines, each of its lines
// (split at line feeds, one trailing carriage return removed) longer than 3 bytes. Each string is in
// the list once, longest first (strings of one length in the order above, secret by secret), so a
// secret inside a longer one never leaves a piece of the longer one in view.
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
  size_t shortest = 0;     // length of the shortest mask string
  bool screenAll = false;  // a mask string shorter than four bytes: always take the slow path

  // The matcher that finds, in one pass, which mask strings occur in a text: each position whose four
  // bytes pass `bloom` is looked up among `prefixes`, whose mask strings (byPrefix, from
  // prefixStart[i] to prefixStart[i + 1]) are compared there. A mask string is numbered by its first
  // place in the list; repeats are left out. Only the strings found, and those that can match across
  // a "***" that an earlier replacement inserted (`starPlaces`: they begin or end with "*" or hold
  // "***"), then take their turns.
  std::vector<uint32_t> prefixStart;  // one more than prefixes
  std::vector<uint32_t> byPrefix;     // ids of distinct mask strings, grouped by first four bytes
  std::vector<uint32_t> distinct;     // by id: the place in mask of each distinct string, in list order
  std::vector<uint32_t> starPlaces;   // the places in mask of the strings that can match across a "***"
};
maskIndex buildMaskIndex(std::vector<std::string> mask);
bool mayHoldMask(const maskIndex& ix, std::string_view s);
// The first position at or after `from` where a mask string starts in s, or npos; always npos when a
// mask string is shorter than four bytes (screenAll).
size_t findMaskStart(const maskIndex& ix, std::string_view s, size_t from);
// maskAll(s, ix.mask) appended to out, with one fast scan when no mask string occurs in s.
void appendMasked(const maskIndex& ix, std::string_view s, std::string& out);

// A run of lines (each ending with a line feed, one carriage return before it as it came; the last
// may lack the line feed) appended to out with each line's text masked as maskAll does it and its
// ending kept, so that splitting the result as the run would be split gives the masked lines.
void appendMaskedRun(const maskIndex& ix, std::string_view run, std::string& out);

}  // namespace fx
