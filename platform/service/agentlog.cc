// The agent log on standard error.
#include "platform/service/agentlog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/service/agentlog_file.h"
#include "platform/service/agentlog_internal.h"
#include "platform/service/service.h"

namespace fx {

void agentLogAt(logLevel level, std::string_view msg) {
  static const bool journal = standardErrorIsJournal();
  if (journal) {
    std::string line = level == logLevel::error ? "<3>" : level == logLevel::warning ? "<4>" : "<6>";
    line += msg;
    if (line.back() != '\n') line += '\n';
    writeStandardError(line);
    return;
  }
  std::tm tm = localTimeOf(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += msg;
  if (line.back() != '\n') line += '\n';
  // One write for the whole line, so lines of different threads never mix.
  writeStandardError(line);
  writeAgentLogFile(line);
}

void fatalStop(std::string_view msg) {
  agentLogAt(logLevel::error, msg);
  // A service's standard error goes nowhere: the Event Log gets the message too, and the service
  // control manager sees the start fail (and restarts the service when told to).
  reportServiceFailure(msg, 1);
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

}  // namespace fx
