// The drain state: one per process, under one lock; waiters are woken through a condition variable.
#include "platform/service/drain.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/service/agentlog.h"

namespace fx {
namespace {

struct drainState {
  std::mutex mu;
  std::condition_variable changed;
  drainStatus status;
  std::function<void(const drainStatus&)> listener;
};

drainState& state() {
  static drainState* s = new drainState;  // never destroyed: signal and service threads use it to the end
  return *s;
}

}  // namespace

void requestDrain(std::string_view name, drainMode mode) {
  drainState& s = state();
  bool already = false;
  {
    std::lock_guard lk(s.mu);
    already = s.status.draining;
    if (!already) {
      s.status.draining = true;
      s.status.mode = mode;
      ++s.status.round;
    } else if (mode == drainMode::exit) {
      s.status.mode = drainMode::exit;
    }
    // Logged before anyone waiting can see the drain: an idle agent ends at once, and its last
    // lines must read in the order things happened.
    agentLogf(already ? "received %s, already draining" : "received %s, draining", name);
  }
  s.changed.notify_all();
}

void requestResume(std::string_view name) {
  drainState& s = state();
  {
    std::lock_guard lk(s.mu);
    if (!s.status.draining || s.status.mode != drainMode::pause) return;
    s.status.draining = false;
    agentLogf("received %s, claiming again", name);
  }
  s.changed.notify_all();
}

drainStatus currentDrain() {
  drainState& s = state();
  std::lock_guard lk(s.mu);
  return s.status;
}

bool waitForDrainOrDone(const context& ctx, duration d) {
  drainState& s = state();
  // A stop ends ctx from another thread; the hook wakes the wait at once.
  auto hook = onDone(ctx, [&s] {
    std::lock_guard lk(s.mu);
    s.changed.notify_all();
  });
  std::unique_lock lk(s.mu);
  const steadyTime until = std::chrono::steady_clock::now() + d;
  while (!s.status.draining && !isDone(ctx)) {
    if (s.changed.wait_until(lk, until) == std::cv_status::timeout) break;
  }
  return s.status.draining || isDone(ctx);
}

void waitWhilePaused(const context& ctx) {
  drainState& s = state();
  auto hook = onDone(ctx, [&s] {
    std::lock_guard lk(s.mu);
    s.changed.notify_all();
  });
  std::unique_lock lk(s.mu);
  while (s.status.draining && s.status.mode == drainMode::pause && !isDone(ctx)) s.changed.wait(lk);
}

void drainFinished(const drainStatus& d) {
  std::function<void(const drainStatus&)> listener;
  {
    std::lock_guard lk(state().mu);
    listener = state().listener;
  }
  agentLog(d.mode == drainMode::exit ? "drain done, exiting" : "drain done, paused");
  if (listener) listener(d);
}

void setDrainFinishedListener(std::function<void(const drainStatus&)> listener) {
  std::lock_guard lk(state().mu);
  state().listener = std::move(listener);
}

}  // namespace fx
