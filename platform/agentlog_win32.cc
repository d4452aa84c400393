// The agent log's host calls on Windows.
#include <windows.h>

#include "platform/agentlog_host.h"

namespace fx {

std::tm localTimeOf(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void writeStandardError(std::string_view text) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no standard error (a detached service)
  size_t done = 0;
  while (done < text.size()) {
    DWORD chunk = text.size() - done > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(text.size() - done);
    DWORD wrote = 0;
    if (!::WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

}  // namespace fx
