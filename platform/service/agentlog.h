// The agent log: one message a line on standard error, prefixed "YYYY/MM/DD HH:MM:SS " (local time);
// in service mode also appended to a file (platform/service/agentlog_file.h). When standard error is the
// system journal's stream (JOURNAL_STREAM names it), each line carries its priority instead ("<3>"
// errors, "<4>" warnings, "<6>" the rest) and no time: the journal stamps it.
#pragma once

#include <string_view>

#include "platform/text/text.h"

namespace fx {

enum class logLevel { error, warning, info };

// Writes one line atomically (one write call); a message that ends in a line feed gets no other.
void agentLogAt(logLevel level, std::string_view msg);
inline void agentLog(std::string_view msg) { agentLogAt(logLevel::info, msg); }
inline void agentWarn(std::string_view msg) { agentLogAt(logLevel::warning, msg); }

template <class... A>
void agentLogf(std::string_view fmt, const A&... a) {
  agentLog(format(fmt, {fmtArg(a)...}));
}
template <class... A>
void agentWarnf(std::string_view fmt, const A&... a) {
  agentWarn(format(fmt, {fmtArg(a)...}));
}

// Writes the whole text to standard error in one write call where the host allows (a Windows console
// gets it as UTF-16 text, since it would show UTF-8 bytes in its own code page); failures are
// dropped (there is nowhere left to report them).
void writeStandardError(std::string_view text);

// Writes the message to the agent log (as an error) and ends the process with exit status 1.
[[noreturn]] void fatalStop(std::string_view msg);

}  // namespace fx
