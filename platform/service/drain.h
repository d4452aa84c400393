// Drain requests: the agent stops claiming, lets the job under way finish and report as usual, and
// then either exits with status 0 (SIGQUIT on POSIX hosts) or, as a paused Windows service, waits
// until it is asked to claim again (sc pause / sc continue). A stop request during a drain is the
// orderly stop, as at any other time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/text/duration.h"

namespace fx {

enum class drainMode { exit, pause };

struct drainStatus {
  bool draining = false;
  drainMode mode = drainMode::exit;
  std::uint64_t round = 0;  // counts the drain requests that began a drain
};

// Writes "received NAME, draining" to the agent log and starts a drain; a drain under way goes on
// (a pause becomes an exit when an exit is asked for). Safe from any thread.
void requestDrain(std::string_view name, drainMode mode);
// Ends a pause: "received NAME, claiming again". Nothing while no drain is under way, or for a drain
// that is to end in an exit.
void requestResume(std::string_view name);
drainStatus currentDrain();

// Sleeps for d; true when it ended early because a drain began or ctx ended.
bool waitForDrainOrDone(const context& ctx, duration d);
// Blocks while a paused drain lasts: until a resume, or until ctx ends.
void waitWhilePaused(const context& ctx);

// The claim loop has finished its last job of the drain (and claims no more). Calls the listener,
// which a service uses to report itself paused.
void drainFinished(const drainStatus& d);
void setDrainFinishedListener(std::function<void(const drainStatus&)> listener);

}  // namespace fx
