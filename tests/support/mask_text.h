// The masked form of one text as a new string, for tests that compare it (the log stream appends
// masked text to its own buffers with appendMasked).
#pragma once

#include <string>
#include <string_view>

#include "logstream/mask.h"

namespace fx::test {

// maskAll(s, ix.mask), by way of the screen.
inline std::string maskText(const maskIndex& ix, std::string_view s) {
  std::string out;
  appendMasked(ix, s, out);
  return out;
}

}  // namespace fx::test
