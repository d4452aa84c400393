// Stop requests: the signals (POSIX: SIGTERM, SIGINT, SIGHUP) or console events (Windows: CTRL_C_EVENT
// and its kin) that ask the agent to stop, handed to the rest of the agent as one event, a context that
// ends with the request, and the request's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/text/duration.h"

namespace fx {

// One stop event: ends once, with the name of the first request.
struct stopSource;
using stopHandle = std::shared_ptr<stopSource>;

stopHandle newStopSource();
// Ends the source's context with name; true for the first request, false when it had already ended.
bool triggerStop(const stopHandle& s, std::string_view name);
// The context that ends with the first request.
context stopContext(const stopHandle& s);
bool stopRequested(const stopHandle& s);
// The first request's name ("SIGTERM", "CTRL_CLOSE_EVENT", ...); empty before it.
std::string stopName(const stopHandle& s);

// How long an orderly stop of the process may take from the first request: 10 s (5 s on Windows,
// the system's own limit for a console close or a shutdown). Past it the process ends with status 1.
duration hostStopBound();

// The agent process's own stop event, fed by the host's stop requests once watchStopRequests() has
// been called, and by requestStop().
stopHandle agentStop();

// Catches the host's stop requests from now on. Call it before any other thread is started (on POSIX
// the signals are blocked in the calling thread and taken by a thread of their own).
void watchStopRequests();

// A stop request from the host or from a service control handler. The first writes "received NAME,
// stopping" to the agent log, ends agentStop() and starts the bound: the process ends with status 1
// when it is still running hostStopBound() later. A later request ends the process at once with
// status 1. Safe from any thread.
void requestStop(std::string_view name);

// Ends the process with status now, the agent log flushed, after the guard of the process groups
// (endProcessGuard). Static destructors do not run: other threads (the heartbeat, a request under
// way) may still be running.
[[noreturn]] void exitProcess(int status);

}  // namespace fx
