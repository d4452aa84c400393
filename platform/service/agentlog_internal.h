// The host calls under the agent log, one file per host (agentlog_posix.cc, agentlog_win32.cc).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/service/agentlog.h"
#include "platform/text/error.h"

namespace fx {

// The local broken-down time of t.
std::tm localTimeOf(std::time_t t);

// Whether standard error is the system journal's stream: JOURNAL_STREAM holds "DEVICE:INODE" of
// the descriptor (systemd sets it for a service whose standard error goes to the journal).
bool standardErrorIsJournal();

// A file opened for appending (the agent log's file): a descriptor or a HANDLE.
struct appendHandle {
  std::intptr_t v = -1;
  bool open() const { return v != -1; }
};
// Opens path for appending, created owner-only (0600) when missing; a link in its place is refused.
// *size is its current size.
[[nodiscard]] error openForAppend(const std::string& path, appendHandle& out, std::int64_t& size);
// Appends the whole text; false when a write failed.
bool appendAll(appendHandle& h, std::string_view text);
void closeAppend(appendHandle& h);
// Moves from to to, replacing what is at to.
[[nodiscard]] error replaceFile(const std::string& from, const std::string& to);

}  // namespace fx
