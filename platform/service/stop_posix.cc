// Stop requests on POSIX hosts: SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken by
// one thread of their own with sigwait, which hands each to requestStop; SIGQUIT, taken the same
// way, asks for a drain instead (platform/service/drain.h).
#include <signal.h>

#include <thread>

#include "platform/service/drain.h"
#include "platform/service/stop.h"

namespace fx {

duration hostStopBound() { return std::chrono::seconds(10); }

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal";
}

}  // namespace

void watchStopRequests() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  // Threads started from here on inherit the mask; child processes get an empty one.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGQUIT) {
        requestDrain("SIGQUIT", drainMode::exit);
        continue;
      }
      requestStop(signalName(sig));
    }
  }).detach();
}

}  // namespace fx
