// Decoding one UTF-8 sequence, the one rule the text, JSON and pattern code share.
#pragma once

#include <cstddef>
#include <string_view>

namespace fx {

// The length of the valid UTF-8 sequence at the start of s, with its code point in cp; 0 when s is
// empty or begins with no valid sequence: a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate or a code point above U+10FFFF.
inline size_t decodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (s.size() < 2 || (b(1) & 0xC0) != 0x80) return 0;
    cp = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (s.size() < 3) return 0;
    const unsigned char c1 = b(1), c2 = b(2);
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80) return 0;
    cp = (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (c2 & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (s.size() < 4) return 0;
    const unsigned char c1 = b(1), c2 = b(2), c3 = b(3);
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    cp = (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(c2 & 0x3F) << 6) | (c3 & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace fx
