// The agent log: one message a line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " (local time);
// in service mode also appended to a file (platform/agentlog_file.h).
#pragma once

#include <string_view>

#include "platform/text.h"

namespace fx {

// Writes one line atomically (one write call); a message that ends in a line feed gets no other.
void agentLog(std::string_view msg);

template <class... A>
void agentLogf(std::string_view fmt, const A&... a) {
  agentLog(format(fmt, {fmtArg(a)...}));
}

// Writes the message to the agent log and ends the process with exit status 1.
[[noreturn]] void fatalStop(std::string_view msg);

}  // namespace fx
