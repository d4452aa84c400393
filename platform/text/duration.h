// Durations: signed 64-bit counts of nanoseconds, parsed and printed in the unit-letter text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

using duration = std::chrono::nanoseconds;

// Parses "[+-]" followed by one or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. "1h30m", "1.5h", "-5m"; "0" alone is zero.
// Fails with an error on anything else (and on overflow).
error parseDuration(std::string_view text, duration& out);

// The duration text form, largest unit first: 30m0s, 1h0m0s, 1m30s, 2.5s, 1.234s, 850ms, 1.5µs, 0s.
std::string formatDuration(duration d);

// Rounds d to the nearest multiple of m (halves away from zero); m <= 0 returns d unchanged.
duration roundDuration(duration d, duration m);

}  // namespace fx
