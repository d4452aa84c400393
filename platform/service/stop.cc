// The stop event, the process's own stop and its bound.
#include "platform/service/stop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/processes/process.h"
#include "platform/runtime/locks.h"
#include "platform/service/agentlog.h"
#include "platform/service/service.h"

namespace fx {

struct stopSource {
  cancelPair pair = withCancel(backgroundContext());
  mutex mu;
  std::string name FX_GUARDED_BY(mu);
  bool requested FX_GUARDED_BY(mu) = false;
};

stopHandle newStopSource() { return std::make_shared<stopSource>(); }

bool triggerStop(const stopHandle& s, std::string_view name) {
  {
    lockGuard lk(s->mu);
    if (s->requested) return false;
    s->requested = true;
    s->name = std::string(name);
  }
  s->pair.cancel();
  return true;
}

context stopContext(const stopHandle& s) { return s->pair.ctx; }

bool stopRequested(const stopHandle& s) {
  lockGuard lk(s->mu);
  return s->requested;
}

std::string stopName(const stopHandle& s) {
  lockGuard lk(s->mu);
  return s->name;
}

context stopContext(const stopToken& t) { return t.stop ? stopContext(t.stop) : nullptr; }

bool stopRequested(const stopToken& t) { return t.stop && stopRequested(t.stop); }

stopHandle agentStop() {
  static const stopHandle s = newStopSource();
  return s;
}

void exitProcess(int status) {
  // The guard of the step trees goes first, so that nothing of the agent's outlives it (a supervisor
  // would otherwise find the guard still there and kill it as a leftover). A service then tells the
  // service control manager: a process that ends without that reads as a service that crashed.
  endProcessGuard();
  reportServiceExit(status);
  std::fflush(nullptr);
  std::_Exit(status);
}

void requestStop(std::string_view name) {
  static std::atomic<int> requests{0};
  if (requests.fetch_add(1) > 0) {
    agentLogf("received %s again, exiting at once", name);
    exitProcess(1);
  }
  agentLogf("received %s, stopping", name);
  const duration bound = hostStopBound();
  std::thread([bound] {
    std::this_thread::sleep_for(bound);
    agentLogf("stop not done within %s, exiting", bound);
    exitProcess(1);
  }).detach();
  triggerStop(agentStop(), name);
}

}  // namespace fx
