// The agent's waits on the control plane (planeWaits: the claim, heartbeat, log chunk and complete
// pauses, the limit of one exchange), shortened for the tests that watch them: in-process through
// config.waits, the real binary through FERROLUX_TEST_WAIT_DIVISOR in its environment.
#pragma once

#include <string>
#include <vector>

#include "plane/settings.h"
#include "support/sanitizer.h"

namespace fx::test {

// Each wait is this many times shorter: 10 s of pause after a failed claim become half a second.
// Instrumented builds keep more of them, as their exchanges take longer.
inline constexpr int waitDivisor = sanitizedBuild ? 10 : 20;

// A wait of the protocol, in milliseconds, as the shortened waits make it.
constexpr long long shortened(long long protocolMs, int divisor = waitDivisor) { return protocolMs / divisor; }
// An upper bound for a gap that the protocol's waits would keep below protocolMs: the shortened
// bound, and a second more for a loaded machine (which the shortened bound alone leaves no room for).
constexpr long long shortenedBound(long long protocolMs) { return (shortened(protocolMs) + 1000) * timeStretch; }

// A shell command that sleeps for the shortened protocolMs ("sleep 0.850").
inline std::string shortSleep(long long protocolMs) {
  const long long ms = shortened(protocolMs);
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  return "sleep " + std::to_string(ms / 1000) + "." + frac;
}

// The settings' waits, shortened.
inline planeWaits shortWaits() { return dividedWaits(waitDivisor); }

// env ("NAME=VALUE" entries) with the variable that shortens the agent's waits.
inline std::vector<std::string> withShortWaits(std::vector<std::string> env, int divisor = waitDivisor) {
  env.push_back("FERROLUX_TEST_WAIT_DIVISOR=" + std::to_string(divisor));
  return env;
}

}  // namespace fx::test
