// Child processes on POSIX hosts: the record of a child, its wait (reaped under the record's lock, so
// no signal races a reaped pid), SIGKILL to the process (or its whole process group) when it is to
// end, and the run that captures its output. The start, the guard of the groups, the reaping of
// adopted orphans and the output pipes have files of their own (process_posix_internal.h).
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/processes/process_posix_internal.h"
#include "platform/runtime/locks.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

namespace {

std::string signalText(int sig) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (2.32 on) formats an unknown signal in a buffer per thread
  const char* name = ::strsignal(sig);
  std::string s = name ? name : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reaps the process if it has ended. Called with mu held, so no signal races a reaped pid.
void reapLocked(childProcess& p) FX_REQUIRES(p.mu) {
  if (p.ended) return;
  if (p.killTree) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      p.waitErrno = errno;
      p.ended = p.reaped = true;
    } else if (si.si_pid == p.pid) {
      // The same encoding waitpid gives.
      if (si.si_code == CLD_EXITED) {
        p.status = (si.si_status & 0xff) << 8;
      } else {
        p.status = (si.si_status & 0x7f) | (si.si_code == CLD_DUMPED ? 0x80 : 0);
      }
      p.ended = true;
    }
    return;
  }
  int st = 0;
  pid_t r;
  do r = ::waitpid(p.pid, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == p.pid) {
    p.status = st;
    p.ended = p.reaped = true;
  } else if (r < 0) {
    p.waitErrno = errno;
    p.ended = p.reaped = true;
  }
}

error resultOf(const childProcess& p) FX_REQUIRES(p.mu) {
  if (p.waitErrno) return makeError("wait: " + errnoText(p.waitErrno));
  if (WIFEXITED(p.status)) return exitStatusError(WEXITSTATUS(p.status));
  if (WIFSIGNALED(p.status)) {
    std::string t = "signal: " + signalText(WTERMSIG(p.status));
    if (WCOREDUMP(p.status)) t += " (core dumped)";
    return makeError(t);
  }
  return makeError("wait: unexpected status " + std::to_string(p.status));
}

int exitCodeOf(childProcess& p) {
  lockGuard lk(p.mu);
  if (p.waitErrno) return -1;
  if (WIFEXITED(p.status)) return WEXITSTATUS(p.status);
  if (WIFSIGNALED(p.status)) return 128 + WTERMSIG(p.status);
  return -1;
}

}  // namespace

long long childId(const childProcess& p) { return p.pid; }

void destroyChild(childProcess* p) {
  if (!p) return;
  p->hook.reset();              // from here on the context no longer reaches the process
  if (keepForScope(p)) return;  // what the tree left running lives until its scope closes
  {
    lockGuard lk(p->mu);
    if (!p->reaped) ::kill(p->killTree ? -p->pid : p->pid, SIGKILL);
  }
  // Only the reaping matters here: the process is being thrown away, so how it ended is not asked.
  ignoreError(waitProcess(*p));
  {
    // A tree's leader, ended and left unreaped for the group kill, is reaped under the lock: a
    // concurrent terminateProcess either signals the group before the reap or sees it reaped.
    lockGuard lk(p->mu);
    if (!p->reaped) {
      int st;
      while (::waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {
      }
      p->reaped = true;
    }
  }
  if (p->drainer.joinable()) {
    const uint64_t one = 1;
    ssize_t w;
    do w = ::write(p->drainStop.get(), &one, sizeof one);
    while (w < 0 && errno == EINTR);
    p->drainer.join();
  }
  if (p->killTree) tellGuard('-', p->pid);
  unregisterChild(p);
  delete p;
}

error waitProcess(childProcess& p) {
  uniqueLock lk(p.mu);
  while (!p.ended) {
    if (p.waiting) {
      lk.wait(p.cv);
      continue;
    }
    p.waiting = true;
    lk.unlock();
    // Wait without reaping, so that the pid stays ours until it is reaped under the lock.
    siginfo_t si;
    int r;
    int e = 0;
    do {
      std::memset(&si, 0, sizeof si);
      r = ::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) e = errno;
    lk.lock();
    p.waiting = false;
    reapLocked(p);
    if (!p.ended && e) {
      p.waitErrno = e;
      p.ended = p.reaped = true;
    }
    p.cv.notify_all();
  }
  return resultOf(p);
}

bool testProcessEnded(childProcess& p) {
  lockGuard lk(p.mu);
  if (p.ended) return true;
  if (p.waiting) {
    // A waiter will reap it; only look.
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return si.si_pid == p.pid;
  }
  reapLocked(p);
  return p.ended;
}

void terminateProcess(childProcess& p) {
  lockGuard lk(p.mu);
  if (p.reaped) return;
  ::kill(p.killTree ? -p.pid : p.pid, SIGKILL);
}

result<processOutput> runProcess(const processSpec& spec, captureMode mode) {
  result<processOutput> res;
  childPtr p(nullptr, destroyChild);
  if (error e = startChild(spec, capturePlan(mode), p)) {
    res.err = e;
    return res;
  }
  res.value.started = true;

  if (p->outFd) {
    // Read to the end of the output; once the process itself has ended, what it left running may
    // hold the pipe open, so the reading stops after a grace period then.
    uniqueFd pidFd = aboveStdio(static_cast<int>(::syscall(SYS_pidfd_open, p->pid, 0)));
    bool exited = false;
    steadyTime graceEnd{};
    char buf[16384];
    for (;;) {
      if (p->aborted.load(std::memory_order_acquire)) break;
      pollfd fds[3] = {{p->outFd.get(), POLLIN, 0}, {p->wakeFd.get(), POLLIN, 0}, {pidFd.get(), POLLIN, 0}};
      nfds_t n = (pidFd && !exited) ? 3 : 2;
      int timeout = -1;
      if (exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count()) + 1;
      }
      int r = ::poll(fds, n, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) continue;  // the deadline check above ends the loop
      if (fds[1].revents) break;
      if (n == 3 && fds[2].revents) {
        exited = true;
        graceEnd = std::chrono::steady_clock::now() + kCaptureGrace;
      }
      if (fds[0].revents & POLLNVAL) break;
      if (fds[0].revents) {
        ssize_t k = ::read(p->outFd.get(), buf, sizeof buf);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) break;
        res.value.output.append(buf, static_cast<size_t>(k));
      }
    }
    // What the pipe holds when the grace has ended was written within it, the process's own last
    // output among it should this thread have fallen behind: that is still taken.
    if (exited) {
      finishReads(*p);
      for (long long k; (k = readOutput(*p, outputStream::out, buf, sizeof buf)) > 0;)
        res.value.output.append(buf, static_cast<size_t>(k));
    }
  }
  res.err = waitProcess(*p);
  res.value.exitCode = exitCodeOf(*p);
  return res;
}

}  // namespace fx
