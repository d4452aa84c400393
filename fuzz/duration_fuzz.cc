// Duration texts. Property: whatever parses prints as a text that parses back to the same value.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/text/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fx::fuzz::asText(data, size);
  fx::duration d{0};
  if (fx::parseDuration(text, d)) return 0;  // refused: fine, as long as nothing broke
  std::string printed = fx::formatDuration(d);
  fx::duration back{0};
  fx::error e = fx::parseDuration(printed, back);
  fx::fuzz::require(!e, "the printed form parses", printed);
  fx::fuzz::require(back == d, "the printed form gives the same value",
                    printed + " from " + std::to_string(d.count()) + " gives " + std::to_string(back.count()));
  fx::fuzz::require(fx::formatDuration(back) == printed, "printing is stable", printed);
  return 0;
}
