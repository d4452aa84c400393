// Child processes on POSIX hosts: posix_spawn with every descriptor but the intended three closed,
// standard input from /dev/null, output pipes polled together with a wake-up descriptor, and SIGKILL
// to the process (or its whole process group) when its context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/env.h"
#include "platform/os_error_posix.h"
#include "platform/process.h"
#include "platform/process_detail.h"
#include "platform/text.h"

extern char** environ;

namespace fx {

namespace {

// 0 when path is an executable non-directory, else the errno that says why not. stat failures are
// flagged in statFailed.
int checkExecutable(const std::string& path, bool& statFailed) {
  statFailed = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    statFailed = true;
    return errno;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// A program given with a separator, found at path: none when it is an executable file, else why
// not. program is the name as the caller wrote it.
error checkGiven(const std::string& program, const std::string& path) {
  bool statFailed;
  int e = checkExecutable(path, statFailed);
  if (e == 0) return noError();
  if (statFailed) return makeError("exec: " + quote(program) + ": stat " + path + ": " + errnoText(e));
  return makeError("exec: " + quote(program) + ": " + errnoText(e));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a new descriptor above the standard three, so that dup2 in the child never meets itself.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

error makePipe(int& rd, int& wr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return makeError("pipe: " + errnoText(errno));
  rd = aboveStdio(fds[0]);
  wr = aboveStdio(fds[1]);
  // Our end never blocks, so a read can come before the poll (the child's end is its own open
  // file and stays blocking).
  if (rd >= 0 && wr >= 0 && ::fcntl(rd, F_SETFL, ::fcntl(rd, F_GETFL) | O_NONBLOCK) == 0) return noError();
  int e = errno;
  closeFd(rd);
  closeFd(wr);
  return makeError("pipe: " + errnoText(e));
}

std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string s = name ? name : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct spawned {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

struct fileActions {
  posix_spawn_file_actions_t fa;
  fileActions() { posix_spawn_file_actions_init(&fa); }
  ~fileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct spawnAttrs {
  posix_spawnattr_t at;
  spawnAttrs() { posix_spawnattr_init(&at); }
  ~spawnAttrs() { posix_spawnattr_destroy(&at); }
};

// Whether a text cannot cross the system boundary whole: a NUL would end it early.
bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool anyHoldsNul(const processSpec& spec) {
  if (holdsNul(spec.program) || holdsNul(spec.dir)) return true;
  for (const auto& a : spec.args)
    if (holdsNul(a)) return true;
  if (spec.replaceEnv)
    for (const auto& e : spec.env)
      if (holdsNul(e)) return true;
  return false;
}

error spawnChild(const processSpec& spec, const spawnPlan& plan, spawned& out) {
  if (spec.ctx && isDone(spec.ctx)) return contextError(spec.ctx);
  // The child would get every such text cut short at its NUL (another script, another value):
  // nothing is started.
  if (anyHoldsNul(spec)) return pathError("fork/exec", spec.program.substr(0, spec.program.find('\0')), EINVAL);

  // The program: as given when it names a path (relative to the working directory, as the child
  // will see it), else found on the search path.
  std::string execPath;
  if (spec.program.find('/') != std::string::npos) {
    std::string check = spec.program;
    if (!spec.dir.empty() && spec.program[0] != '/') check = spec.dir + "/" + spec.program;
    if (error e = checkGiven(spec.program, check)) return e;
    execPath = spec.program;
  } else {
    auto path = getEnv("PATH");
    if (error e = lookPath(spec.program, path ? *path : std::string(), execPath)) return e;
  }
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return pathError("chdir", spec.dir, errno);
    if (!S_ISDIR(st.st_mode)) return pathError("chdir", spec.dir, ENOTDIR);
  }

  int outR = -1, outW = -1, errR = -1, errW = -1;
  if (plan.out == outputTo::pipe)
    if (error e = makePipe(outR, outW)) return e;
  if (plan.err == outputTo::pipe)
    if (error e = makePipe(errR, errW)) {
      closeFd(outR);
      closeFd(outW);
      return e;
    }

  fileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (plan.out == outputTo::pipe)
    posix_spawn_file_actions_adddup2(&fa.fa, outW, 1);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  if (plan.err == outputTo::pipe)
    posix_spawn_file_actions_adddup2(&fa.fa, errW, 2);
  else if (plan.err == outputTo::stdoutPipe && plan.out == outputTo::pipe)
    posix_spawn_file_actions_adddup2(&fa.fa, outW, 2);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of the agent's reaches the child, whoever opened it without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, spec.dir.c_str());

  spawnAttrs at;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at.at, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&at.at, &defaults);
  if (spec.killTree) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&at.at, 0);
  }
  posix_spawnattr_setflags(&at.at, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envList;
  std::vector<char*> envp;
  char** envArg = environ;
  if (spec.replaceEnv) {
    envList = dedupEnv(spec.env, false);
    for (auto& e : envList) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, execPath.c_str(), &fa.fa, &at.at, argv.data(), envArg);
  closeFd(outW);
  closeFd(errW);
  if (rc != 0) {
    closeFd(outR);
    closeFd(errR);
    return pathError("fork/exec", execPath, rc);
  }
  out.pid = pid;
  out.outFd = outR;
  out.errFd = errR;
  return noError();
}

}  // namespace

error lookPath(const std::string& program, const std::string& pathValue, std::string& found) {
  if (program.find('/') != std::string::npos) {
    if (error e = checkGiven(program, program)) return e;
    found = program;
    return noError();
  }
  if (!program.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = pathValue.find(':', start);
      std::string dir = pathValue.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Only absolute elements: an empty element or "." would mean the current directory.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = dir.back() == '/' ? dir + program : dir + "/" + program;
        bool statFailed;
        if (checkExecutable(candidate, statFailed) == 0) {
          found = candidate;
          return noError();
        }
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return makeError("exec: " + quote(program) + ": executable file not found in $PATH");
}

struct childProcess {
  pid_t pid = -1;
  bool killTree = false;
  int outFd = -1;
  int errFd = -1;
  int wakeFd = -1;
  std::atomic<bool> aborted{false};

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;   // the pid is gone: no signal may be sent to it any more
  // The exit has been seen and status holds it. A tree's leader is left unreaped (a zombie) until
  // the record is destroyed, so that its pid, the group's id, stays ours for the group kill.
  bool ended = false;
  bool waiting = false;  // a thread is blocked waiting for the exit
  int status = 0;
  int waitErrno = 0;

  std::unique_ptr<doneHook, void (*)(doneHook*)> hook{nullptr, nullptr};
};

namespace {

// Reaps the process if it has ended. Called with mu held, so no signal races a reaped pid.
void reapLocked(childProcess& p) {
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

error resultOf(const childProcess& p) {
  if (p.waitErrno) return makeError("wait: " + errnoText(p.waitErrno));
  if (WIFEXITED(p.status)) return exitStatusError(WEXITSTATUS(p.status));
  if (WIFSIGNALED(p.status)) {
    std::string t = "signal: " + signalText(WTERMSIG(p.status));
    if (WCOREDUMP(p.status)) t += " (core dumped)";
    return makeError(t);
  }
  return makeError("wait: unexpected status " + std::to_string(p.status));
}

int exitCodeOf(const childProcess& p) {
  if (p.waitErrno) return -1;
  if (WIFEXITED(p.status)) return WEXITSTATUS(p.status);
  if (WIFSIGNALED(p.status)) return 128 + WTERMSIG(p.status);
  return -1;
}

void destroyChild(childProcess* p) {
  if (!p) return;
  p->hook.reset();  // from here on the context no longer reaches the process
  {
    std::lock_guard lk(p->mu);
    if (!p->reaped) ::kill(p->killTree ? -p->pid : p->pid, SIGKILL);
  }
  // Only the reaping matters here: the process is being thrown away, so how it ended is not asked.
  (void)waitProcess(*p);
  if (!p->reaped) {
    int st;
    while (::waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {
    }
    p->reaped = true;
  }
  closeFd(p->outFd);
  closeFd(p->errFd);
  closeFd(p->wakeFd);
  delete p;
}

// The read comes first: while output keeps coming, the pipe holds data and one system call does;
// the poll (with the wake-up descriptor, so that an abort ends the wait) only when it is empty.
long long readPipe(childProcess& p, int fd, char* buf, size_t n) {
  if (fd < 0) return 0;
  for (;;) {
    if (p.aborted.load(std::memory_order_acquire)) return 0;
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    pollfd fds[2] = {{fd, POLLIN, 0}, {p.wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents) return 0;
    if (fds[0].revents & POLLNVAL) return -1;
  }
}

using childPtr = std::unique_ptr<childProcess, void (*)(childProcess*)>;

// Starts the process as planned and binds it to its context.
error startChild(const processSpec& spec, const spawnPlan& plan, childPtr& out) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return makeError("eventfd: " + errnoText(errno));
  wake = aboveStdio(wake);
  if (wake < 0) return makeError("eventfd: " + errnoText(errno));
  spawned s;
  if (error e = spawnChild(spec, plan, s)) {
    ::close(wake);
    return e;
  }
  childPtr p(new childProcess, destroyChild);
  p->pid = s.pid;
  p->killTree = spec.killTree;
  p->outFd = s.outFd;
  p->errFd = s.errFd;
  p->wakeFd = wake;
  if (spec.ctx) {
    childProcess* raw = p.get();
    p->hook = onDone(spec.ctx, [raw] {
      terminateProcess(*raw);
      abortReads(*raw);
    });
  }
  out = std::move(p);
  return noError();
}

}  // namespace

startResult startProcess(const processSpec& spec) {
  startResult r;
  childPtr p(nullptr, destroyChild);
  r.err = startChild(spec, spawnPlan{}, p);
  r.proc = std::move(p);
  return r;
}

readFn stdoutReader(childProcess& p) {
  return [&p](char* buf, size_t n) { return readPipe(p, p.outFd, buf, n); };
}

readFn stderrReader(childProcess& p) {
  return [&p](char* buf, size_t n) { return readPipe(p, p.errFd, buf, n); };
}

void abortReads(childProcess& p) {
  p.aborted.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t w;
  do w = ::write(p.wakeFd, &one, sizeof one);
  while (w < 0 && errno == EINTR);
}

error waitProcess(childProcess& p) {
  std::unique_lock lk(p.mu);
  while (!p.ended) {
    if (p.waiting) {
      p.cv.wait(lk);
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

bool processEnded(childProcess& p) {
  std::lock_guard lk(p.mu);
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
  std::lock_guard lk(p.mu);
  if (p.reaped) return;
  ::kill(p.killTree ? -p.pid : p.pid, SIGKILL);
}

processResult runProcess(const processSpec& spec, captureMode mode) {
  processResult res;
  childPtr p(nullptr, destroyChild);
  if (error e = startChild(spec, capturePlan(mode), p)) {
    res.err = e;
    return res;
  }
  res.started = true;

  if (p->outFd >= 0) {
    // Read to the end of the output; once the process itself has ended, what it left running may
    // hold the pipe open, so the reading stops after a grace period then.
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, p->pid, 0));
    if (pidFd >= 0) pidFd = aboveStdio(pidFd);
    bool exited = false;
    steadyTime graceEnd{};
    char buf[16384];
    for (;;) {
      if (p->aborted.load(std::memory_order_acquire)) break;
      pollfd fds[3] = {{p->outFd, POLLIN, 0}, {p->wakeFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
      nfds_t n = (pidFd >= 0 && !exited) ? 3 : 2;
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
        ssize_t k = ::read(p->outFd, buf, sizeof buf);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) break;
        res.output.append(buf, static_cast<size_t>(k));
      }
    }
    if (pidFd >= 0) ::close(pidFd);
  }
  res.err = waitProcess(*p);
  res.exitCode = exitCodeOf(*p);
  return res;
}

}  // namespace fx
