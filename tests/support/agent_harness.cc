// Child processes for integration tests (POSIX: tests run on Linux) and temporary directories.
#include "agent_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Starts a program with posix_spawn and captures its standard output and standard error through
// two pipes, each drained by its own thread into a capturedStream. The reader appends under the
// stream's mutex and signals its condition variable, which the wait functions sleep on. The end of
// the child is first observed without reaping it, so that its process group can be killed while
// the group id is still reserved. A set exitCode means the child is reaped, and from then on its
// pid is never signalled.
extern char** environ;

namespace fx::test {

namespace {

// Runs on the reader thread until end of file, an error, or stop. The 50 ms poll lets it notice
// stop even when a silent pipe is still held open by some process.
void readUntilEnd(capturedStream& s, const std::atomic<bool>& stop) {
  char buf[16384];
  int drained = 0;
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(s.mu);
        s.text.append(buf, static_cast<std::size_t>(n));
      }
      s.grew.notify_all();
      // Something outside the child's group may hold the pipe open and keep writing: after
      // the child is gone, read what is there and then give up.
      if (stop && ++drained > 64) break;
      continue;
    }
    // Reached when nothing was readable: a plain timeout goes round again unless stop is set. Data
    // already in the pipe is therefore read before stop takes effect here.
    if (r < 0 || stop) break;
  }
  ::close(s.fd);
  s.fd = -1;
  {
    // Set under the mutex, so a waiter that has just checked its predicate cannot miss the change
    // and sleep on.
    std::lock_guard lock(s.mu);
    s.ended = true;
  }
  s.grew.notify_all();
}

// Waits until pred holds for the text, or the stream has ended (the text is final), or the timeout.
template <typename Pred>
bool waitText(capturedStream& s, std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock lock(s.mu);
  bool found = false;
  // The predicate is tried before the ended flag, so text that arrived just before the end still
  // counts. If the stream ends without a match, the wait stops early and found stays false.
  s.grew.wait_for(lock, timeout, [&] { return (found = pred(s.text)) || s.ended; });
  return found;
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137, the convention shells use.
int statusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child has ended (not yet reaped): end what is left of its group, then reap it. The group
// id cannot have been reused while the leader is unreaped.
void reap(childProcess& c) {
  ::kill(-c.pid, SIGKILL);
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.exitCode = statusToCode(status);
}

}  // namespace

// The kill comes first: it closes the pipe ends held by the group, so the readers normally meet
// end of file. stopReading then bounds the readers if a process outside the group still holds a
// pipe. Both threads must be joined before the streams they use are destroyed.
childProcess::~childProcess() {
  if (pid > 0 && !exitCode) killChild(*this);
  stopReading = true;
  if (out.reader.joinable()) out.reader.join();
  if (err.reader.joinable()) err.reader.join();
}

std::unique_ptr<childProcess> startProgram(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, const std::string& cwd,
                                           std::string* err) {
  auto fail = [&](const std::string& what, int e) {
    if (err) *err = what + ": " + std::strerror(e);
    return std::unique_ptr<childProcess>();
  };
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write ends, which
  // would delay end of file. The copies that dup2 makes on 1 and 2 lose the flag, so the child
  // keeps those.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail("pipe", e);
  }

  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // Pointers are taken only once argStore is complete, as a later push_back could move the
  // strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // The change of directory happens in the child alone; the test process stays where it is.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive exec, so both are reset here: the child does not
  // depend on the test process's signal state.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid)
  // reach its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not search PATH, so program must be a
  // path.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return fail("cannot start " + program, rc);
  }

  auto c = std::make_unique<childProcess>();
  c->pid = pid;
  c->out.fd = outPipe[0];
  c->err.fd = errPipe[0];
  // The threads keep this raw pointer: the object stays at its heap address, and its destructor
  // joins them.
  childProcess* self = c.get();
  c->out.reader = std::thread([self] { readUntilEnd(self->out, self->stopReading); });
  c->err.reader = std::thread([self] { readUntilEnd(self->err, self->stopReading); });
  return c;
}

std::unique_ptr<childProcess> startAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                         const std::string& cwd) {
  // The Windows build's run (scripts/ci-windows.sh): the same tests start the Windows agent under
  // wine, whose drive Z: is the Linux root, so the tests' Linux paths name the same files.
  const char* windowsAgent = std::getenv("FERROLUX_TEST_WINDOWS_AGENT");
  if (windowsAgent && *windowsAgent) {
    std::vector<std::string> wineArgs = {windowsAgent};
    wineArgs.insert(wineArgs.end(), args.begin(), args.end());
    std::vector<std::string> wineEnv = env;
    // The child gets only the given environment, so wine's own settings have to be copied over
    // explicitly.
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"}) {
      if (const char* v = std::getenv(name)) wineEnv.push_back(std::string(name) + "=" + v);
    }
    const char* wine = std::getenv("FERROLUX_TEST_WINE");
    return startProgram(wine && *wine ? wine : "/usr/bin/wine", wineArgs, wineEnv, cwd);
  }
  return startProgram(FERROLUX_AGENT_BIN, args, env, cwd);
}

std::unique_ptr<childProcess> startDevPlaneProgram(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) {
  return startProgram(FERROLUX_DEVPLANE_BIN, args, env);
}

// Searches the whole log so far, so a line written before the call matches at once. To wait for a
// repeat, use waitForLogCount.
bool waitForLogLine(childProcess& c, std::string_view needle, std::chrono::milliseconds timeout) {
  return waitText(c.err, timeout, [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

bool waitForLogCount(childProcess& c, std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
  return waitText(c.err, timeout, [&](const std::string& t) {
    std::size_t n = 0;
    // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The step of at least 1
    // keeps an empty needle moving forward.
    for (std::size_t at = t.find(needle); at != std::string::npos && n < count;
         at = t.find(needle, at + std::max<std::size_t>(needle.size(), 1)))
      ++n;
    return n >= count;
  });
}

bool waitForLogMatch(childProcess& c, const std::regex& lineRe, std::chrono::milliseconds timeout) {
  return waitText(c.err, timeout, [&](const std::string& t) {
    std::size_t start = 0;
    while (start < t.size()) {
      std::size_t end = t.find('\n', start);
      // The last line is tried even without its newline, so a pattern may match a line still being
      // written.
      if (end == std::string::npos) end = t.size();
      if (std::regex_search(t.begin() + static_cast<std::ptrdiff_t>(start),
                            t.begin() + static_cast<std::ptrdiff_t>(end), lineRe))
        return true;
      start = end + 1;
    }
    return false;
  });
}

std::string logText(const childProcess& c) {
  std::lock_guard lock(c.err.mu);
  return c.err.text;
}

bool waitForOutput(childProcess& c, std::string_view needle, std::chrono::milliseconds timeout) {
  return waitText(c.out, timeout, [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

std::string outputText(const childProcess& c) {
  std::lock_guard lock(c.out.mu);
  return c.out.text;
}

std::optional<int> waitExit(childProcess& c, std::chrono::milliseconds timeout) {
  if (c.exitCode || c.pid <= 0) return c.exitCode;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays 0
    // and tells the two cases apart.
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, as reap needs it.
    int rc = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == c.pid) {
      reap(c);
      // What the child wrote just before it ended may still be in the pipes: let the readers take
      // it, so that the text is whole once the exit code is known.
      for (capturedStream* s : {&c.out, &c.err}) {
        std::unique_lock lock(s->mu);
        s->grew.wait_for(lock, std::chrono::seconds(5), [&] { return s->ended; });
      }
      return c.exitCode;
    }
    if (rc != 0 && errno != EINTR) return std::nullopt;
    // Checked after the poll, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void killChild(childProcess& c) {
  // Without this guard a pid of -1 would make the second kill signal every process it may, and a
  // reaped pid could belong to another process.
  if (c.pid <= 0 || c.exitCode) return;
  ::kill(-c.pid, SIGKILL);
  ::kill(c.pid, SIGKILL);
  reap(c);
}

std::vector<std::string> minimalEnvironment(const std::string& home) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"), "HOME=" + home,
                               "LANG=C.UTF-8"};
  // A sanitized test build starts a sanitized agent: it reports under the same settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The "=" is part of the prefix, so setting HOME leaves an entry such as HOMEDIR=/x alone.
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + value);
}

}  // namespace fx::test
