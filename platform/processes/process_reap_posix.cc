// The orphans that come back to the agent on Linux (a child subreaper): the reaper that takes those
// that have exited as they exit, and the sweep that ends the rest when a scope closes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/processes/process_posix_internal.h"
#include "platform/runtime/locks.h"

namespace fx {

// See process_posix_internal.h.
mutex spawnMu;

namespace {

std::atomic<bool> adopting{false};  // set once by adoptOrphans
std::atomic<int> reaperWake{-1};    // the reaper's eventfd, set once before the SIGCHLD handler

// The pid of every process and its parent, from /proc.
std::vector<std::pair<pid_t, pid_t>> processParents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    uniqueFd f(::open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) continue;
    char buf[512];
    ssize_t k = ::read(f.get(), buf, sizeof buf - 1);
    if (k <= 0) continue;
    buf[k] = '\0';
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so from the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(d);
  return out;
}

// The children of this process: every thread's, from /proc/self/task/*/children; where the kernel
// keeps no such list, every process of /proc whose parent is this one.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> out;
  bool listed = false;
  if (DIR* d = ::opendir("/proc/self/task")) {
    std::string text;
    char buf[4096];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      uniqueFd f(::open(("/proc/self/task/" + std::string(e->d_name) + "/children").c_str(), O_RDONLY | O_CLOEXEC));
      if (!f) continue;
      listed = true;
      text.clear();
      for (;;) {
        ssize_t k = ::read(f.get(), buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        text.append(buf, static_cast<size_t>(k));
      }
      const char* p = text.c_str();
      for (;;) {
        char* end = nullptr;
        long pid = std::strtol(p, &end, 10);
        if (end == p) break;
        if (pid > 0) out.push_back(static_cast<pid_t>(pid));
        p = end;
      }
    }
    ::closedir(d);
  }
  if (!listed) {
    const pid_t self = ::getpid();
    for (auto [pid, ppid] : processParents())
      if (ppid == self) out.push_back(pid);
  }
  return out;
}

// The children of this process that no record owns and that are not the guard: the adopted orphans.
// With spawnMu held, so that none of them is about to get a record.
std::vector<pid_t> adoptedOrphans() FX_REQUIRES(spawnMu) {
  std::vector<pid_t> out = ownChildren();
  std::vector<long long> owned = liveChildIds();
  owned.push_back(guardPid());
  std::sort(owned.begin(), owned.end());
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](pid_t pid) { return std::binary_search(owned.begin(), owned.end(), pid); }),
            out.end());
  return out;
}

// Reaps every adopted orphan that has exited; those still running are left alone.
void reapAdoptedOrphans() {
  lockGuard lk(spawnMu);
  for (pid_t pid : adoptedOrphans()) {
    int st;
    while (::waitpid(pid, &st, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

void onChildSignal(int) {
  const int saved = errno;
  const uint64_t one = 1;
  ssize_t w = ::write(reaperWake.load(std::memory_order_relaxed), &one, sizeof one);
  (void)w;
  errno = saved;
}

// Woken by SIGCHLD (through the handler's eventfd), and once a minute besides, for a signal that
// came before the handler or fell between two looks; each look reaps all that has exited.
[[noreturn]] void reaperLoop(int wake) {
  for (;;) {
    reapAdoptedOrphans();
    pollfd p{wake, POLLIN, 0};
    if (::poll(&p, 1, 60000) > 0) {
      uint64_t n;
      ssize_t r = ::read(wake, &n, sizeof n);
      (void)r;
    }
  }
}

// The reaper: an eventfd that the SIGCHLD handler writes, and a thread that lives as long as the
// process. Without them adopted orphans are reaped only by the sweep when a scope closes.
void startReaper() {
  uniqueFd wake = aboveStdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return;
  reaperWake.store(wake.get());
  try {
    std::thread(reaperLoop, wake.get()).detach();
  } catch (...) {
    reaperWake.store(-1);
    return;
  }
  (void)wake.release();  // the thread's for the rest of the process's life
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onChildSignal;
  sigemptyset(&sa.sa_mask);
  // Restarted system calls, so that the rest of the agent sees no EINTR from it.
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
}

}  // namespace

bool adoptOrphans() {
  if (adopting.load()) return true;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  startReaper();
  enterAgentCgroup();
  adopting.store(true);
  return true;
}

// The longest a closing scope goes on killing what came back to this process.
constexpr auto kSweepBound = std::chrono::seconds(10);

// The orphans that came back to this process while the scope was open are children of ours that no
// record knows (nor the guard). Each is killed and reaped; what it had started comes back to us as
// it dies and is taken in a later round, and so is the new child of one that forks as it is killed.
// The rounds go on until no such child is left: a process that forks and lets its parent exit
// thousands of times a second is a new child of ours in each round, and the round that finds it
// before it forks again ends it. A child that does not die at once (stuck in the kernel) slows the
// rounds down; the bound ends them.
void endAdoptedOrphans() {
  if (!adopting.load()) return;
  const auto until = std::chrono::steady_clock::now() + kSweepBound;
  std::vector<pid_t> signalled;  // killed in an earlier round
  for (;;) {
    bool fresh = false;
    {
      lockGuard lk(spawnMu);
      std::vector<pid_t> orphans = adoptedOrphans();
      // A second look before the end: a child moves from one thread's list to another's when the
      // thread that started it ends, and a look at that moment may miss it.
      if (orphans.empty()) orphans = adoptedOrphans();
      if (orphans.empty()) return;
      // Each pid is a child of ours not yet reaped: it cannot name another process while we hold
      // spawnMu, the reaper's lock.
      for (pid_t pid : orphans) ::kill(pid, SIGKILL);
      for (pid_t pid : orphans) {
        int st;
        pid_t r;
        do r = ::waitpid(pid, &st, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0 && std::find(signalled.begin(), signalled.end(), pid) == signalled.end()) {
          signalled.push_back(pid);
          fresh = true;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= until) return;
    // Only processes already killed and still dying: give them a moment.
    if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace fx
