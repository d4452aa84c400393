// Running as a Windows service. The program is the same whether a console or the service control
// manager starts it (the service's command line, binPath, carries the options); runAsService tells
// the two apart. On other hosts there is no service mode: runAsService returns false at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

// When the service control manager started this process: reports the service running, runs body on
// the service's thread, and does not return. A stop request or a system shutdown reports
// SERVICE_STOP_PENDING with a wait hint, runs the stop action (setServiceStopAction), ends every
// step's process tree, reports SERVICE_STOPPED and ends the process with exit status 0; so does the
// body's return. When the process was started otherwise (from a console): returns false at once,
// and body is not called. Any other failure to reach the service control manager is an error.
struct serviceStart {
  bool asService = false;
  error err;
};
serviceStart runAsService(const std::function<void()>& body);

// Whether the process runs as a service (inside runAsService's body).
bool runningAsService();

// What a service stop runs before the service reports itself stopped and the process ends (the
// agent's orderly stop), given the control's name: "SERVICE_CONTROL_STOP",
// "SERVICE_CONTROL_PRESHUTDOWN" (a shutdown, early enough for the orderly stop) or
// "SERVICE_CONTROL_SHUTDOWN". It runs on a thread of its own and should return within the wait hint
// (30 s). Empty: nothing.
void setServiceStopAction(std::function<void(std::string_view control)> action);

// In service mode, for a start that cannot go on (a fatal stop, an option error): msg goes to the
// Windows Event Log as an error event of the agent's source (the service's name) whose text is msg,
// and the service is reported SERVICE_STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and status as its
// service-specific exit code. The caller then ends the process with status. Outside service mode:
// nothing.
void reportServiceFailure(std::string_view msg, int status);

// In service mode, when the process is about to end with status (the stop's bound, a second stop
// request, the end of the agent): the service is reported SERVICE_STOPPED first, so that the service
// control manager sees the end it was told of. A stop that was asked for ends without an error; any
// other end with status other than 0 reports status as the service-specific exit code. Outside
// service mode, or once reported: nothing.
void reportServiceExit(int status);

// A warning for a state directory in the profile of LocalSystem (...\System32\config\systemprofile,
// where a LocalSystem service without -state-dir keeps it), which 32-bit programs see through the
// WOW64 file system redirector as another folder; "" when there is none to give (always, off Windows).
std::string stateDirWarning(const std::string& stateDir);
// The same decision, given the Windows folder (C:\Windows): the warning's text, or "".
std::string systemProfileWarning(const std::string& stateDir, const std::string& windowsDir);

// The agent log is also appended to path, a file only the current user may open, which is moved to
// path + ".1" (replacing an older one) when the next line would take it over 10 MB.
error logToFile(const std::string& path);

}  // namespace fx
