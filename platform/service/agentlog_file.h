// The agent log's file: in service mode, where standard error goes nowhere, every line of the agent
// log is also appended to a file in the state directory, rotated at agentLogFileLimit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

// When the next line would take the file over this size, it moves to path + ".1" first.
constexpr std::int64_t agentLogFileLimit = 10 * 1024 * 1024;

// From now on the agent log is also appended to path (created owner-only when missing; a link in
// its place is refused). A second call switches to the new path.
error openAgentLogFile(const std::string& path);
// Stops writing to the file (and closes it).
void closeAgentLogFile();
// Appends one whole line (as agentLog wrote it) when a file is open; failures are dropped.
void writeAgentLogFile(std::string_view line);

}  // namespace fx
