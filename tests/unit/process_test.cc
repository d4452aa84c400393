#include "platform/processes/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/files/files.h"
#include "platform/runtime/env.h"
#include "support/expect_ok.h"
#include "support/process_census.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using namespace std::chrono_literals;

using test::tempDir;

// Every process of these tests runs under a time limit, so that a fault cannot hang the run.
processSpec shell(const std::string& script) {
  processSpec s;
  s.program = "sh";
  s.args = {"-c", script};
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  return s;
}

void writeScript(const std::string& path, const std::string& body) {
  ASSERT_OK(writeFile(path, "#!/bin/sh\n" + body + "\n", 0755));
}

std::string readAll(const readFn& rd) {
  std::string out;
  char buf[4096];
  for (long long n; (n = rd(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads a number that a process writes to a file, waiting a bounded time for it.
pid_t waitForPid(const std::string& file) {
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    if (!readFile(file, s) && !s.empty() && s.back() == '\n') return static_cast<pid_t>(std::stol(s));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Whether the process is gone or only a zombie waiting for its reaper.
bool goneOrZombie(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::string stat;
    if (readFile("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessTest, ExitStatusTexts) {
  struct tc {
    long long code;
    const char* want;
  };
  const tc cases[] = {{1, "exit status 1"},
                      {2, "exit status 2"},
                      {255, "exit status 255"},
                      {65535, "exit status 65535"},
                      {65536, "exit status 0x10000"},
                      {0xC0000005LL, "exit status 0xc0000005"}};
  for (const auto& c : cases) EXPECT_EQ(exitStatusError(c.code).text, c.want);
  EXPECT_OK(exitStatusError(0));
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct tc {
    const char* script;
    int code;
    const char* err;
  };
  const tc cases[] = {{"exit 0", 0, ""},
                      {"echo oops >&2; exit 0", 0, ""},
                      {"exit 3", 3, "exit status 3"},
                      {"exit 255", 255, "exit status 255"},
                      {"kill -KILL $$", 137, "signal: killed"},
                      {"kill -TERM $$", 143, "signal: terminated"}};
  for (const auto& c : cases) {
    processResult r = runProcess(shell(c.script), captureMode::combined);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(r.err.text, c.err) << c.script;
    EXPECT_EQ(bool(r.err), *c.err != 0) << c.script;
  }
}

TEST(ProcessTest, NotFoundTexts) {
  std::string found;
  EXPECT_EQ(lookPath("fx-no-such-program", "/usr/bin:/bin", found).text,
            "exec: \"fx-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(lookPath("a\"b\\c\n", "/usr/bin", found).text,
            "exec: \"a\\\"b\\\\c\\n\": executable file not found in $PATH");
  EXPECT_EQ(lookPath("", "/usr/bin", found).text, "exec: \"\": executable file not found in $PATH");
  EXPECT_EQ(lookPath("./fx-missing", "/usr/bin", found).text,
            "exec: \"./fx-missing\": stat ./fx-missing: no such file or directory");
  EXPECT_EQ(lookPath("/tmp", "", found).text, "exec: \"/tmp\": is a directory");

  processSpec s;
  s.program = "fx-no-such-program";
  startResult r = startProcess(s);
  EXPECT_EQ(r.proc, nullptr);
  EXPECT_EQ(r.err.text, "exec: \"fx-no-such-program\": executable file not found in $PATH");
  processResult pr = runProcess(s, captureMode::discard);
  EXPECT_FALSE(pr.started);
  EXPECT_EQ(pr.err.text, r.err.text);
}

TEST(ProcessTest, LookPathNeverUsesCurrentOrRelativeDirectories) {
  tempDir t("fx-proc-");
  ASSERT_OK(makeDirs(t.path + "/sub", 0755));
  writeScript(t.path + "/fxprobe", "echo cwd");
  writeScript(t.path + "/sub/fxprobe", "echo sub");
  writeScript(t.path + "/plain", "echo plain");
  ASSERT_OK(writeFile(t.path + "/noexec", "", 0644));

  int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::chdir(t.path.c_str()), 0);
  std::string found;
  for (const char* pathValue : {"", ":", ".", "./", "sub", "sub:.:", "::/fx-nonexistent"})
    EXPECT_TRUE(lookPath("fxprobe", pathValue, found)) << '"' << pathValue << '"';
  EXPECT_OK(lookPath("fxprobe", ".:sub:" + t.path + "/sub", found));
  EXPECT_EQ(found, t.path + "/sub/fxprobe");
  EXPECT_OK(lookPath("fxprobe", t.path + "/", found));
  EXPECT_EQ(found, t.path + "/fxprobe");
  EXPECT_TRUE(lookPath("noexec", t.path, found));
  EXPECT_OK(lookPath("./plain", "", found));  // a path with a separator is used as it is

  // Starting a bare name that only the current directory holds fails too.
  processSpec s;
  s.program = "fxprobe";
  processResult r = runProcess(s, captureMode::combined);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.err.text, "exec: \"fxprobe\": executable file not found in $PATH");
  ASSERT_EQ(::fchdir(saved), 0);
  ::close(saved);
}

TEST(ProcessTest, ReplacedEnvironmentLastWins) {
  test::scopedEnv agentOnly("FX_PROC_AGENT_ONLY", "x");
  processSpec s = shell("echo \"$A-$B-${FX_PROC_AGENT_ONLY-unset}-${HOME-unset}\"");
  s.replaceEnv = true;
  s.env = {"A=1", "B=2", "A=3"};
  processResult r = runProcess(s, captureMode::combined);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.output, "3-2-unset-unset\n");

  s.env.clear();  // an empty list is an empty environment
  EXPECT_EQ(runProcess(s, captureMode::combined).output, "--unset-unset\n");
}

TEST(ProcessTest, InheritedEnvironment) {
  processResult r;
  {
    test::scopedEnv inherited("FX_PROC_TEST", "inherited");
    r = runProcess(shell("echo \"$FX_PROC_TEST\""), captureMode::stdoutOnly);
  }
  EXPECT_EQ(r.output, "inherited\n");
}

TEST(ProcessTest, WorkingDirectory) {
  tempDir t("fx-proc-");
  processSpec s = shell("pwd -P");
  s.dir = t.path;
  processResult r = runProcess(s, captureMode::combined);
  std::string real;
  ASSERT_OK(resolvePath(t.path, real));
  EXPECT_EQ(r.output, real + "\n");

  // A relative program path is taken from the working directory.
  writeScript(t.path + "/here", "echo here");
  processSpec h;
  h.program = "./here";
  h.dir = t.path;
  EXPECT_EQ(runProcess(h, captureMode::combined).output, "here\n");

  s.dir = t.path + "/missing";
  r = runProcess(s, captureMode::combined);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.err.text, "chdir " + t.path + "/missing: no such file or directory");
}

TEST(ProcessTest, StdinIsNullAndNoStrayDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 0);
  processResult r = runProcess(shell("cat; readlink /proc/$$/fd/0; ls /proc/$$/fd"), captureMode::stdoutOnly);
  ::close(stray);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.output, "/dev/null\n0\n1\n2\n");
}

TEST(ProcessTest, SeparatePipes) {
  startResult s = startProcess(shell("echo out1; echo err1 >&2; echo out2; exit 4"));
  ASSERT_OK(s.err);
  auto out = std::async(std::launch::async, readAll, stdoutReader(*s.proc));
  auto err = std::async(std::launch::async, readAll, stderrReader(*s.proc));
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(err.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out.get(), "out1\nout2\n");
  EXPECT_EQ(err.get(), "err1\n");
  EXPECT_EQ(waitProcess(*s.proc).text, "exit status 4");
  EXPECT_EQ(waitProcess(*s.proc).text, "exit status 4");  // the result is kept
  EXPECT_TRUE(testProcessEnded(*s.proc));
}

TEST(ProcessTest, CaptureModes) {
  const char* script = "echo 1; echo 2 >&2; echo 3; echo 4 >&2";
  EXPECT_EQ(runProcess(shell(script), captureMode::combined).output, "1\n2\n3\n4\n");
  EXPECT_EQ(runProcess(shell(script), captureMode::stdoutOnly).output, "1\n3\n");
  processResult d = runProcess(shell(script), captureMode::discard);
  EXPECT_TRUE(d.started);
  EXPECT_EQ(d.output, "");
  EXPECT_EQ(d.exitCode, 0);
}

TEST(ProcessTest, LargeCombinedOutput) {
  processResult r = runProcess(shell("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done"),
                               captureMode::combined);
  EXPECT_OK(r.err);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 20000);
}

TEST(ProcessTest, ContextAlreadyEndedStartsNothing) {
  tempDir t("fx-proc-");
  std::string marker = t.path + "/ran";
  auto [c, cancel] = withCancel(backgroundContext());
  cancel();
  processSpec s = shell("touch " + marker);
  s.ctx = c;
  startResult r = startProcess(s);
  EXPECT_EQ(r.proc, nullptr);
  EXPECT_EQ(r.err.text, "context canceled");
  s.ctx = withTimeout(backgroundContext(), 0ns).ctx;
  processResult pr = runProcess(s, captureMode::combined);
  EXPECT_FALSE(pr.started);
  EXPECT_EQ(pr.err.text, "context deadline exceeded");
  EXPECT_FALSE(pathExists(marker));
}

// A cancel ends the whole tree with killTree, and only the process itself without.
TEST(ProcessTest, CancelEndsTheTreeOnlyWithKillTree) {
  struct tc {
    const char* name;
    bool killTree;
    std::string background;  // started before the process's own sleep; writes nothing to the pipes
                             // unless its tree ends with the process
  };
  const tc cases[] = {
      {"killTree", true, "sleep 100 &"},
      {"no killTree", false, "sleep 100 >/dev/null 2>&1 &"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir t("fx-proc-");
    std::string pidFile = t.path + "/bg";
    auto [ctx, cancel] = withCancel(backgroundContext());
    processSpec s = shell(c.background + " echo $! > " + pidFile + "; sleep 100");
    s.ctx = ctx;
    s.killTree = c.killTree;
    startResult r = startProcess(s);
    ASSERT_OK(r.err);
    pid_t bg = waitForPid(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_FALSE(testProcessEnded(*r.proc));
    cancel();
    auto w = std::async(std::launch::async, [&] { return waitProcess(*r.proc); });
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(w.get().text, "signal: killed");
    if (c.killTree) {
      EXPECT_TRUE(goneOrZombie(bg));
      // Pipes are at their end: nothing holds them any more.
      auto out = std::async(std::launch::async, readAll, stdoutReader(*r.proc));
      ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
    } else {
      EXPECT_EQ(::kill(bg, 0), 0);
      ::kill(bg, SIGKILL);
    }
  }
}

TEST(ProcessTest, DeadlineEndsARun) {
  processSpec s = shell("sleep 100");
  s.ctx = withTimeout(backgroundContext(), 100ms).ctx;
  processResult r = runProcess(s, captureMode::combined);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.err.text, "signal: killed");
  EXPECT_EQ(r.exitCode, 128 + SIGKILL);
}

TEST(ProcessTest, AbortReadsUnblocksAReaderHeldOpenByAGrandchild) {
  startResult r = startProcess(shell("sleep 100 & echo $!"));
  ASSERT_OK(r.err);
  auto out = std::async(std::launch::async, readAll, stdoutReader(*r.proc));
  EXPECT_OK(waitProcess(*r.proc));  // the shell itself is done
  EXPECT_EQ(out.wait_for(200ms), std::future_status::timeout);
  abortReads(*r.proc);
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  std::string text = out.get();
  char buf[8];
  EXPECT_EQ(stdoutReader(*r.proc)(buf, sizeof buf), 0);
  EXPECT_EQ(stderrReader(*r.proc)(buf, sizeof buf), 0);
  ASSERT_FALSE(text.empty());
  ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
}

// Finished reads take what the pipe holds and then end, although a grandchild still holds it open.
TEST(ProcessTest, FinishedReadsTakeWhatThePipeHeldThenEnd) {
  tempDir t("fx-proc-");
  const std::string pidFile = t.path + "/bg";
  startResult r = startProcess(shell("sleep 100 & echo $! > '" + pidFile + "'; head -c 20000 /dev/zero | tr '\\0' a"),
                               outputPipes::merged);
  ASSERT_OK(r.err);
  EXPECT_OK(waitProcess(*r.proc));  // its output is in the pipe
  finishReads(*r.proc);
  auto out = std::async(std::launch::async, readAll, stdoutReader(*r.proc));
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out.get(), std::string(20000, 'a'));
  std::string pid;
  ASSERT_OK(readFile(pidFile, pid));
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

TEST(ProcessTest, CaptureIsBoundedAfterTheProcessEnds) {
  processResult r = runProcess(shell("sleep 100 & echo $!"), captureMode::combined);
  EXPECT_OK(r.err);
  ASSERT_FALSE(r.output.empty());
  ::kill(static_cast<pid_t>(std::stol(r.output)), SIGKILL);
}

TEST(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
  tempDir t("fx-proc-");
  std::string pidFile = t.path + "/pid";
  startResult r = startProcess(shell("echo $$ > " + pidFile + "; exec sleep 100"));
  ASSERT_OK(r.err);
  pid_t pid = waitForPid(pidFile);
  ASSERT_GT(pid, 0);
  r.proc.reset();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, TerminateAndConcurrentWaiters) {
  startResult r = startProcess(shell("exec sleep 100"));
  ASSERT_OK(r.err);
  auto a = std::async(std::launch::async, [&] { return waitProcess(*r.proc).text; });
  auto b = std::async(std::launch::async, [&] { return waitProcess(*r.proc).text; });
  auto poller = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3000 && !testProcessEnded(*r.proc); ++i) std::this_thread::sleep_for(10ms);
    return testProcessEnded(*r.proc);
  });
  std::this_thread::sleep_for(20ms);
  terminateProcess(*r.proc);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(poller.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(a.get(), "signal: killed");
  EXPECT_EQ(b.get(), "signal: killed");
  EXPECT_TRUE(poller.get());
  terminateProcess(*r.proc);  // harmless once ended
}

// A walker started in the background, whose every generation comes back to this process as an
// orphan: forks, lets the parent exit and goes on in the child, 4000 times a second for seconds.
void startWalker(const std::string& doneFile, int seconds) {
  processResult r = runProcess(shell("'" + test::walkerProgram() + "' -d '" + doneFile + "' " +
                                     std::to_string(seconds) + " </dev/null >/dev/null 2>&1 &"),
                               captureMode::discard);
  ASSERT_OK(r.err);
}

// Adopted orphans are reaped as they exit, while a scope is open (a job runs) and while none is (the
// agent is idle): the zombie children of this process stay few while thousands come and go.
TEST(ProcessTest, AdoptedOrphansAreReapedAsTheyExit) {
  test::inOwnProcess([] {
    ASSERT_TRUE(adoptOrphans());
    tempDir d("fx-reap-");
    for (bool scoped : {false, true}) {
      SCOPED_TRACE(scoped ? "a scope open" : "no scope");
      processScopePtr scope(nullptr, nullptr);
      if (scoped) scope = openProcessScope();
      const std::string done = d.path + (scoped ? "/done-scoped" : "/done");
      startWalker(done, 2);
      size_t most = 0;
      while (!pathExists(done)) most = std::max(most, test::zombieChildrenOf(::getpid()));
      std::printf("most zombie children seen (%s): %zu\n", scoped ? "a scope open" : "no scope", most);
      EXPECT_LT(most, 300u);
    }
  });
}

// While the reaper takes orphans by the thousand, every process the layer started itself keeps its
// exact result: exit 0, exit 3 and death by a signal, with and without a process tree of its own,
// waited for at once or after it has ended.
TEST(ProcessTest, ResultsStayExactWhileOrphansAreReaped) {
  test::inOwnProcess([] {
    ASSERT_TRUE(adoptOrphans());
    tempDir d("fx-reap-");
    const std::string done = d.path + "/done";
    startWalker(done, 3);
    struct tc {
      const char* script;
      const char* want;
      int code;
    };
    const tc cases[] = {{"exit 0", "", 0}, {"exit 3", "exit status 3", 3}, {"kill -TERM $$", "signal: terminated", 143}};
    int rounds = 0;
    while (!pathExists(done)) {
      rounds++;
      for (const tc& c : cases) {
        processResult r = runProcess(shell(c.script), captureMode::discard);
        EXPECT_EQ(r.err.text, c.want) << c.script;
        EXPECT_EQ(r.exitCode, c.code) << c.script;
        for (bool late : {false, true}) {
          processSpec tree = shell(c.script);
          tree.killTree = true;
          startResult s = startProcess(tree);
          ASSERT_OK(s.err);
          if (late)
            while (!testProcessEnded(*s.proc)) std::this_thread::sleep_for(1ms);
          EXPECT_EQ(waitProcess(*s.proc).text, c.want) << c.script << (late ? ", waited for late" : "");
        }
      }
    }
    EXPECT_GT(rounds, 0);
  });
}

}  // namespace
}  // namespace fx
