// The agent log's host calls on POSIX hosts.
#include <unistd.h>

#include <cerrno>

#include "platform/agentlog_host.h"

namespace fx {

std::tm localTimeOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void writeStandardError(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t k = ::write(2, text.data() + done, text.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(k);
  }
}

}  // namespace fx
