// Running as a Windows service. The program is the same whether a console or the service control
// manager starts it (the service's command line, binPath, carries the options); runAsService tells
// the two apart. On other hosts there is no service mode: runAsService returns false at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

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
// agent's orderly stop), given the control's name: "SERVICE_CONTROL_STOP" or
// "SERVICE_CONTROL_SHUTDOWN". It runs on a thread of its own and should return within the wait hint
// (30 s). Empty: nothing.
void setServiceStopAction(std::function<void(std::string_view control)> action);

// The agent log is also appended to path, a file only the current user may open, which is moved to
// path + ".1" (replacing an older one) when the next line would take it over 10 MB.
error logToFile(const std::string& path);

}  // namespace fx
