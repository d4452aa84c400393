// The two host calls under the agent log, one file per host (agentlog_posix.cc, agentlog_win32.cc).
#pragma once

#include <ctime>
#include <string_view>

namespace fx {

// The local broken-down time of t.
std::tm localTimeOf(std::time_t t);
// Writes the whole text to standard error in one write call where the host allows; failures are
// dropped (there is nowhere left to report them).
void writeStandardError(std::string_view text);

}  // namespace fx
