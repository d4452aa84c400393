// The agent log on standard error.
#include "platform/agentlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace fx {

void agentLog(std::string_view msg) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += msg;
  if (line.back() != '\n') line += '\n';
  // One write for the whole line, so lines of different threads never mix.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t k = ::write(2, line.data() + done, line.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(k);
  }
}

void fatalStop(std::string_view msg) {
  agentLog(msg);
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  ::_exit(1);
}

}  // namespace fx
