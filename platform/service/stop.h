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

// What tells one job, and each stage of it that waits, to end: handed down from the job runner as
// one value, so that nothing below it reads the agent's own stop. stop is the agent's stop (null for
// a job that no stop reaches): once it ends, nothing of the job goes on or starts. ctx ends with that
// stop or with the job's own cancellation by the control plane (null: never). A stage picks what
// ends it: a step ends with ctx; git, ssh and the transfers of artifacts and of the shared cache end
// with the stop alone. {} is a token that never ends.
struct stopToken {
  stopHandle stop;
  context ctx;
};
// The stop's context; null for a token without a stop.
context stopContext(const stopToken& t);
bool stopRequested(const stopToken& t);

// How long an orderly stop of the process may take from the first request: 10 s (5 s on Windows,
// the system's own limit for a console close or a shutdown). Past it the process ends with status 1.
duration hostStopBound();

// The agent process's own stop event, fed by the host's stop requests once watchStopRequests() has
// been called, and by requestStop(). Read by the agent's own loop (start-up, claims, heartbeats,
// health); a job is handed it in its stopToken.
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
