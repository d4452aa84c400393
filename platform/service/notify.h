// Messages to the service manager that supervises the agent, in systemd's notify protocol: one
// datagram of "NAME=value" lines to the unix socket that NOTIFY_SOCKET names ("/path", or "@name"
// for the abstract namespace). Without NOTIFY_SOCKET, and on hosts without the protocol, nothing is
// sent. "READY=1" once online, "WATCHDOG=1" while alive, "STOPPING=1" at a stop, "STATUS=..." a
// line for `systemctl status`.
#pragma once

#include <string_view>

#include "platform/text/error.h"

namespace fx {

// Takes NOTIFY_SOCKET from the environment and removes it there, so that no process the agent
// starts sends in its name. Call it once at start-up, before other threads read the environment.
void takeSupervisorSocket();
// Whether a socket was taken.
bool supervised();
// Sends one message (lines separated by "\n"); no error when not supervised.
error notifySupervisor(std::string_view message);

}  // namespace fx
