// No service mode on POSIX hosts: the program runs under the host's own supervisor (systemd, ...)
// with its log on standard error.
#include "platform/service/service.h"

#include "platform/service/agentlog_file.h"

namespace fx {

serviceStart runAsService(const std::function<void()>&) { return {false, noError()}; }

bool runningAsService() { return false; }

// NOLINTNEXTLINE(performance-unnecessary-value-param): the Windows service keeps the action it is given
void setServiceStopAction(std::function<void(std::string_view)>) {}

void reportServiceFailure(std::string_view, int) {}

void reportServiceExit(int) {}

std::string stateDirWarning(const std::string&) { return ""; }

error logToFile(const std::string& path) { return openAgentLogFile(path); }

}  // namespace fx
