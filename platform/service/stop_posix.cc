// Stop requests on POSIX hosts: SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken by
// one thread of their own with sigwait, which hands each to requestStop; SIGQUIT, taken the same
// way, asks for a drain instead (platform/service/drain.h).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <fstream>
#include <string>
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

// Whether every thread of this process but the calling one blocks the signals of set, as the
// threads that it starts after blocking them do (Linux: the SigBlk mask of each thread in
// /proc/self/task/<id>/status). True where that cannot be read.
[[maybe_unused]] bool othersBlock(const sigset_t& set) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  const std::string self = std::to_string(::gettid());
  bool all = true;
  while (const dirent* e = ::readdir(tasks)) {
    const std::string id = e->d_name;
    if (id == "." || id == ".." || id == self) continue;
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&set, sig) == 1 && (blocked & (1ULL << (sig - 1))) == 0) all = false;
    }
  }
  ::closedir(tasks);
  return all;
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
  // Threads started from here on inherit the mask; child processes get an empty one. One started
  // before (that does not block them itself, as a sanitizer's own threads do) could take them.
  assert(othersBlock(set) && "watchStopRequests before any other thread is started");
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
