// The start of a child process on POSIX hosts: the program found, posix_spawn with every descriptor
// but the intended three closed and standard input from /dev/null, the record registered and bound to
// its context; the limits of a command line; the host shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/processes/process_posix_internal.h"
#include "platform/processes/shell.h"
#include "platform/runtime/env.h"
#include "platform/runtime/locks.h"
#include "platform/text/os_error_posix_internal.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"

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

struct spawned {
  pid_t pid = -1;
  uniqueFd out;
  uniqueFd err;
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

}  // namespace

uniqueFd aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return uniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return uniqueFd(moved);
}

void planAttributes(spawnAttrs& at, bool ownGroup) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at.at, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig :
       {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&at.at, &defaults);
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&at.at, 0);
  }
  posix_spawnattr_setflags(&at.at, flags);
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
  return makeError(errorKind::notFound, "exec: " + quote(program) + ": executable file not found in $PATH");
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

std::string shellProgram() { return "sh"; }

std::vector<std::string> shellArgs(const std::string& script) { return {"-c", script}; }

std::string shellScriptFileCommand(const std::string& path) { return ". " + posixShellQuote(path); }

const char* shellScriptExtension() { return "sh"; }

}  // namespace fx
