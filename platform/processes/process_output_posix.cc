// The output pipes of a child process on POSIX hosts: reads that an abort or the finish ends, and the
// reading that throws away what arrives once the output is no longer wanted.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/processes/process_posix_internal.h"

namespace fx {

namespace {

// The bytes that the pipe fd holds now; 0 when it cannot tell.
long long queuedBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return n;
}

// The read comes first: while output keeps coming, the pipe holds data and one system call does;
// the poll (with the wake-up descriptor, so that an abort or the finish ends the wait) only when it
// is empty. Once the reads finish, left (what the pipe held then) bounds what is still read.
long long readPipe(childProcess& p, int fd, std::atomic<long long>& left, char* buf, size_t n) {
  if (fd < 0) return 0;
  for (;;) {
    if (p.aborted.load(std::memory_order_acquire)) return 0;
    const bool finishing = p.finishing.load(std::memory_order_acquire);
    size_t want = n;
    if (finishing) {
      const long long budget = left.load(std::memory_order_relaxed);
      if (budget <= 0) return 0;
      want = std::min<size_t>(n, static_cast<size_t>(budget));
    }
    ssize_t k = ::read(fd, buf, want);
    if (k >= 0) {
      if (finishing) left.fetch_sub(k, std::memory_order_relaxed);
      return k;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    if (finishing) return 0;  // what it held is read
    pollfd fds[2] = {{fd, POLLIN, 0}, {p.wakeFd.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents) continue;  // an abort or the finish: the checks above decide
    if (fds[0].revents & POLLNVAL) return -1;
  }
}

// Reads and throws away what arrives on the output pipes until both have ended or stop is written.
void drainLoop(int out, int err, int stop) {
  std::vector<char> buf(65536);
  pollfd fds[3] = {{stop, POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
  for (;;) {
    if (fds[1].fd < 0 && fds[2].fd < 0) return;
    int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (int i = 1; i < 3; i++) {
      if (!fds[i].revents) continue;
      ssize_t k = ::read(fds[i].fd, buf.data(), buf.size());
      if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) fds[i].fd = -1;  // poll skips it now
    }
  }
}

void wakeReaders(childProcess& p) {
  uint64_t one = 1;
  ssize_t w;
  do w = ::write(p.wakeFd.get(), &one, sizeof one);
  while (w < 0 && errno == EINTR);
}

}  // namespace

void discardOutput(childProcess& p) {
  abortReads(p);
  if (p.drainer.joinable() || (!p.outFd && !p.errFd)) return;
  uniqueFd stop = aboveStdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return;
  try {
    p.drainer = std::thread(drainLoop, p.outFd.get(), p.errFd.get(), stop.get());
  } catch (...) {
    return;  // then nothing drains: a writer that fills the pipe waits until its scope closes
  }
  p.drainStop = std::move(stop);
}

long long readOutput(childProcess& p, outputStream which, char* buf, size_t n) {
  if (which == outputStream::out) return readPipe(p, p.outFd.get(), p.outLeft, buf, n);
  return readPipe(p, p.errFd.get(), p.errLeft, buf, n);
}

void abortReads(childProcess& p) {
  p.aborted.store(true, std::memory_order_release);
  wakeReaders(p);
}

void finishReads(childProcess& p) {
  if (p.finishing.load(std::memory_order_acquire)) return;
  p.outLeft.store(queuedBytes(p.outFd.get()), std::memory_order_relaxed);
  p.errLeft.store(queuedBytes(p.errFd.get()), std::memory_order_relaxed);
  p.finishing.store(true, std::memory_order_release);
  wakeReaders(p);
}

}  // namespace fx
