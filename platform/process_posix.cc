// Child processes on POSIX hosts: posix_spawn with every descriptor but the intended three closed,
// standard input from /dev/null, output pipes polled together with a wake-up descriptor, SIGKILL to
// the process (or its whole process group) when its context ends, a guard that ends the groups when
// the agent dies, the reaper of adopted orphans, and the sweep of the orphans a job left behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cgroup_posix.h"
#include "platform/env.h"
#include "platform/fd_posix.h"
#include "platform/locks.h"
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

// Moves a new descriptor above the standard three, so that dup2 in the child never meets itself.
uniqueFd aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return uniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return uniqueFd(moved);
}

error makePipe(uniqueFd& rd, uniqueFd& wr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return makeError("pipe: " + errnoText(errno));
  rd = aboveStdio(fds[0]);
  wr = aboveStdio(fds[1]);
  // Our end never blocks, so a read can come before the poll (the child's end is its own open
  // file and stays blocking).
  if (rd && wr && ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK) == 0) return noError();
  int e = errno;
  rd.reset();
  wr.reset();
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
  uniqueFd out;
  uniqueFd err;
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

// The program to execute: as given when it names a path (relative to the working directory, as the
// child will see it), else found on the search path; and the working directory must be a directory.
error resolveProgram(const processSpec& spec, std::string& execPath) {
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
  return noError();
}

// The child's descriptors: standard input from /dev/null, the outputs as planned, nothing else.
void planDescriptors(fileActions& fa, const spawnPlan& plan, int outW, int errW, const std::string& dir) {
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
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, dir.c_str());
}

// Signals as a fresh program expects them (the agent blocks its stop signals and may ignore some),
// and a process group of its own for a tree.
void planAttributes(spawnAttrs& at, bool ownGroup) {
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
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&at.at, 0);
  }
  posix_spawnattr_setflags(&at.at, flags);
}

error spawnChild(const processSpec& spec, const spawnPlan& plan, spawned& out) {
  if (spec.ctx && isDone(spec.ctx)) return contextError(spec.ctx);
  // The child would get every such text cut short at its NUL (another script, another value):
  // nothing is started.
  if (anyHoldsNul(spec)) return pathError("fork/exec", spec.program.substr(0, spec.program.find('\0')), EINVAL);
  std::string execPath;
  if (error e = resolveProgram(spec, execPath)) return e;

  uniqueFd outR, outW, errR, errW;
  if (plan.out == outputTo::pipe)
    if (error e = makePipe(outR, outW)) return e;
  if (plan.err == outputTo::pipe)
    if (error e = makePipe(errR, errW)) return e;
  fileActions fa;
  planDescriptors(fa, plan, outW.get(), errW.get(), spec.dir);
  spawnAttrs at;
  planAttributes(at, spec.killTree);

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
  if (rc != 0) return pathError("fork/exec", execPath, rc);
  out.pid = pid;
  out.out = std::move(outR);
  out.err = std::move(errR);
  return noError();
}

// The guard of the process groups of running trees: a shell of its own, in its own process group and
// deaf to the stop signals, that reads "+GROUP" and "-GROUP" lines from a socket whose other end only
// this process holds. When this process ends in any way (SIGKILL, a crash, the OOM killer), the
// socket reaches its end and the guard kills every group still listed, so that no tree of a step
// outlives the agent. Where the agent has a control group of its own ("=DIR": the guard is outside
// it), the guard also kills everything in that group and removes it: what left every process group
// and session, and even a process that keeps changing its pid, cannot leave the control group.
const char* const kGuardScript =
    "trap '' INT TERM HUP QUIT PIPE\n"
    "groups=' '\n"
    "cg=\n"
    "while IFS= read -r line; do\n"
    "  case $line in\n"
    "    +*) groups=\"$groups${line#+} \" ;;\n"
    "    -*) g=\" ${line#-} \"\n"
    "        case $groups in *\"$g\"*) groups=\"${groups%%\"$g\"*} ${groups#*\"$g\"}\" ;; esac ;;\n"
    "    =*) cg=${line#=} ;;\n"
    "  esac\n"
    "done\n"
    "for g in $groups; do kill -9 -$g 2>/dev/null; done\n"
    "[ -n \"$cg\" ] || exit 0\n"
    "if [ -e \"$cg/cgroup.kill\" ]; then\n"
    "  echo 1 > \"$cg/cgroup.kill\"\n"
    "else\n"
    // Without cgroup.kill (before Linux 5.14): frozen where the kernel can (5.2), nothing inside
    // forks while it is killed; else round after round.
    "  [ -e \"$cg/cgroup.freeze\" ] && echo 1 > \"$cg/cgroup.freeze\"\n"
    "  n=0\n"
    "  while [ $n -lt 200 ] && read -r p < \"$cg/cgroup.procs\"; do\n"
    "    while read -r p; do kill -9 \"$p\" 2>/dev/null; done < \"$cg/cgroup.procs\"\n"
    "    n=$((n + 1))\n"
    "  done\n"
    "  [ -e \"$cg/cgroup.freeze\" ] && echo 0 > \"$cg/cgroup.freeze\"\n"
    "fi\n"
    "n=0\n"
    "while [ $n -lt 500 ] && read -r p < \"$cg/cgroup.procs\"; do sleep 0.01; n=$((n + 1)); done\n"
    "rmdir \"$cg\" 2>/dev/null\n"
    "exit 0\n";

struct groupGuard {
  mutex mu;
  bool tried FX_GUARDED_BY(mu) = false;
  uniqueFd sock FX_GUARDED_BY(mu);  // our end; none when the guard could not be started, or ended
  pid_t pid FX_GUARDED_BY(mu) = -1;
  agentCgroup cgroup FX_GUARDED_BY(mu);  // the agent's control group, when it is in one
};

groupGuard& guard() {
  static groupGuard* g = new groupGuard;  // never destroyed: its socket must stay open to the end
  return *g;
}

void startGuardLocked(groupGuard& g) FX_REQUIRES(g.mu) {
  g.tried = true;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  uniqueFd ours = aboveStdio(sv[0]);
  uniqueFd theirs = aboveStdio(sv[1]);
  if (!ours || !theirs) return;
  fileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, theirs.get(), 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  spawnAttrs at;
  planAttributes(at, true);
  const char* argv[] = {"sh", "-c", kGuardScript, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", &fa.fa, &at.at, const_cast<char**>(argv), environ) != 0) return;
  g.sock = std::move(ours);
  g.pid = pid;
}

void sendGuardLocked(groupGuard& g, const std::string& line) FX_REQUIRES(g.mu) {
  if (!g.sock) return;
  // A guard that has died costs the protection, never the agent: no SIGPIPE, the error ignored.
  ssize_t w;
  do w = ::send(g.sock.get(), line.data(), line.size(), MSG_NOSIGNAL);
  while (w < 0 && errno == EINTR);
}

void tellGuard(char op, pid_t group) {
  groupGuard& g = guard();
  lockGuard lk(g.mu);
  if (!g.tried) startGuardLocked(g);
  sendGuardLocked(g, op + std::to_string(group) + "\n");
}

// Where the hierarchy allows it: a control group of the agent's own, the guard started outside it
// first and told of it, then the agent moved in. Whatever fails leaves the agent where it was.
void enterAgentCgroup() {
  agentCgroup cg = makeAgentCgroup();
  if (cg.dir.empty()) return;
  groupGuard& g = guard();
  lockGuard lk(g.mu);
  if (!g.tried) startGuardLocked(g);
  if (!g.sock || cg.dir.find('\n') != std::string::npos || !moveIntoCgroup(cg.dir)) {
    ::rmdir(cg.dir.c_str());
    return;
  }
  sendGuardLocked(g, "=" + cg.dir + "\n");
  g.cgroup = cg;
}

pid_t guardPid() {
  lockGuard lk(guard().mu);
  return guard().pid;
}

// Held from the start of a process until its record is registered, by every reaping of an adopted
// orphan, and by the sweep's kills: so the reaper never takes a pid that a record is about to own,
// and no pid that the sweep signals can be reaped (and given to another process) meanwhile. Taken
// before the registry's lock and the guard's.
mutex spawnMu;

std::atomic<bool> adopting{false};  // set once by adoptOrphans
std::atomic<int> reaperWake{-1};    // the reaper's eventfd, set once before the SIGCHLD handler

}  // namespace

struct childProcess {
  pid_t pid = -1;
  bool killTree = false;
  uniqueFd outFd;
  uniqueFd errFd;
  uniqueFd wakeFd;
  std::atomic<bool> aborted{false};
  // Set by finishReads: from then on each pipe gives at most the bytes it held at that moment.
  std::atomic<bool> finishing{false};
  std::atomic<long long> outLeft{0};
  std::atomic<long long> errLeft{0};
  // The reading that throws away what arrives once the output is no longer wanted (discardOutput),
  // ended by drainStop; both belong to the thread that owns the record.
  std::thread drainer;
  uniqueFd drainStop;

  mutex mu;
  std::condition_variable cv;
  bool reaped FX_GUARDED_BY(mu) = false;  // the pid is gone: no signal may be sent to it any more
  // The exit has been seen and status holds it. A tree's leader is left unreaped (a zombie) until
  // the record is destroyed, so that its pid, the group's id, stays ours for the group kill.
  bool ended FX_GUARDED_BY(mu) = false;
  bool waiting FX_GUARDED_BY(mu) = false;  // a thread is blocked waiting for the exit
  int status FX_GUARDED_BY(mu) = 0;
  int waitErrno FX_GUARDED_BY(mu) = 0;

  std::unique_ptr<doneHook, void (*)(doneHook*)> hook{nullptr, nullptr};
};

namespace {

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

long long childId(const childProcess& p) { return p.pid; }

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

void endProcessGuard() {
  groupGuard& g = guard();
  pid_t pid;
  {
    lockGuard lk(g.mu);
    g.tried = true;  // no guard is started after this
    if (!g.sock) return;
    // Out of the control group first, which the guard empties: back where the agent came from, or,
    // should that fail, the guard leaves the group alone.
    if (!g.cgroup.dir.empty() && !moveIntoCgroup(g.cgroup.parent)) sendGuardLocked(g, "=\n");
    // Its end of the socket reaches its end: the guard kills what is still listed and exits.
    g.sock.reset();
    pid = g.pid;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void destroyChild(childProcess* p) {
  if (!p) return;
  p->hook.reset();  // from here on the context no longer reaches the process
  if (keepForScope(p)) return;  // what the tree left running lives until its scope closes
  {
    lockGuard lk(p->mu);
    if (!p->reaped) ::kill(p->killTree ? -p->pid : p->pid, SIGKILL);
  }
  // Only the reaping matters here: the process is being thrown away, so how it ended is not asked.
  (void)waitProcess(*p);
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

namespace {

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

// Starts the process as planned and binds it to its context.
error startChild(const processSpec& spec, const spawnPlan& plan, childPtr& out) {
  uniqueFd wake = aboveStdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return makeError("eventfd: " + errnoText(errno));
  childPtr p(nullptr, destroyChild);
  {
    // The reaper of adopted orphans waits until the new child has its record.
    lockGuard lk(spawnMu);
    spawned s;
    if (error e = spawnChild(spec, plan, s)) return e;
    p.reset(new childProcess);
    p->pid = s.pid;
    p->killTree = spec.killTree;
    p->outFd = std::move(s.out);
    p->errFd = std::move(s.err);
    p->wakeFd = std::move(wake);
    if (spec.killTree) tellGuard('+', s.pid);
    registerChild(p.get(), spec.killTree && spec.keepBackground);
  }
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

bool fitsCommandLine(const processSpec& spec) {
  // Linux: every text of the argument list and the environment at most MAX_ARG_STRLEN (32 pages)
  // with its NUL, and all of them with their pointers within the argument space (ARG_MAX: a quarter
  // of the stack limit). Some room is left for what the kernel and the loader put there too.
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t oneMost = 32 * static_cast<size_t>(page > 0 ? page : 4096);
  const long space = ::sysconf(_SC_ARG_MAX);
  const size_t allMost = (space > 0 ? static_cast<size_t>(space) : 131072) - 4096;
  size_t all = 0;
  auto fits = [&](size_t n) {
    all += n + 1 + sizeof(char*);
    return n + 1 <= oneMost;
  };
  if (!fits(spec.program.size())) return false;
  for (const auto& a : spec.args)
    if (!fits(a.size())) return false;
  if (spec.replaceEnv) {
    for (const auto& e : dedupEnv(spec.env, false))
      if (!fits(e.size())) return false;
  } else {
    for (char** e = environ; *e; e++)
      if (!fits(std::strlen(*e))) return false;
  }
  return all <= allMost;
}

namespace {

void wakeReaders(childProcess& p) {
  uint64_t one = 1;
  ssize_t w;
  do w = ::write(p.wakeFd.get(), &one, sizeof one);
  while (w < 0 && errno == EINTR);
}

}  // namespace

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

processResult runProcess(const processSpec& spec, captureMode mode) {
  processResult res;
  childPtr p(nullptr, destroyChild);
  if (error e = startChild(spec, capturePlan(mode), p)) {
    res.err = e;
    return res;
  }
  res.started = true;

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
        res.output.append(buf, static_cast<size_t>(k));
      }
    }
    // What the pipe holds when the grace has ended was written within it, the process's own last
    // output among it should this thread have fallen behind: that is still taken.
    if (exited) {
      finishReads(*p);
      for (long long k; (k = readOutput(*p, outputStream::out, buf, sizeof buf)) > 0;)
        res.output.append(buf, static_cast<size_t>(k));
    }
  }
  res.err = waitProcess(*p);
  res.exitCode = exitCodeOf(*p);
  return res;
}

}  // namespace fx
