// Stop requests on Windows: the console control events. The system ends the process once the handler
// of a close, log-off or shutdown event returns, so the handler returns only after the bound: by then
// the stop has ended the process one way or the other.
#include <windows.h>

#include "platform/service/stop.h"

#include "platform/service/service.h"

namespace fx {

duration hostStopBound() { return std::chrono::seconds(5); }

namespace {

const char* eventName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
  }
  return nullptr;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  const char* name = eventName(type);
  if (!name) return FALSE;
  // A service gets the logoff event of every user who logs off, and a shutdown both as this event and
  // as the service control that stops it: in service mode those two come through the service alone.
  if (runningAsService() && (type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)) return TRUE;
  requestStop(name);
  ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(hostStopBound()).count()) + 1000);
  return TRUE;
}

}  // namespace

void watchStopRequests() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace fx
