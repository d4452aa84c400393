/*
 * Runs real shell scripts through the process layer and checks what comes back: exit codes, error
 * texts, captured output, environment, working directory and descriptors. Most tests build a
 * processSpec with shell() and either give it to runProcess, which runs to the end and returns the
 * output, or to startProcess, which returns a child to be read, waited for, aborted or destroyed
 * step by step. Reads and waits that could hang run on threads of their own and are given a
 * bounded time. Where a background process outlives its shell, its pid is passed back through a
 * file or the output so that the test can end it. The last two tests turn on orphan adoption and
 * check reaping under a flood of short-lived processes.
 */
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

// The output of a run that must succeed.
std::string outputOf(const result<processOutput>& r) {
  // An expectation and not an assertion, since gtest's fatal checks cannot be used in a function
  // that returns a value. The output is returned even after a failure, so the caller's comparison
  // shows it too.
  EXPECT_OK(r.err);
  return r.value.output;
}

using namespace std::chrono_literals;

using test::tempDir;

// Every process of these tests runs under a time limit, so that a fault cannot hang the run.
processSpec shell(const std::string& script) {
  processSpec s;
  s.program = "sh";
  s.args = {"-c", script};
  // Tests that need a cancel or a shorter limit replace this context before they start the
  // process.
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  return s;
}

// A failed write ends only this helper, not the test that called it. Mode 0755 matters: the lookup
// test shows that a file without the execute bit is not found.
void writeScript(const std::string& path, const std::string& body) {
  ASSERT_OK(writeFile(path, "#!/bin/sh\n" + body + "\n", 0755));
}

// Reads until the reader gives 0 or less, so an end and a read error look the same here. It blocks
// as long as a writer holds the pipe open, which is why the tests run it through std::async and
// wait with a limit.
std::string readAll(const readFn& rd) {
  std::string out;
  char buf[4096];
  for (long long n; (n = rd(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads a number that a process writes to a file, waiting a bounded time for it.
pid_t waitForPid(const std::string& file) {
  // 1000 tries 10 ms apart, about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    // The trailing newline shows that the number is complete: without that check, a read in the
    // middle of the write could take 12 for 1234.
    if (!readFile(file, s) && !s.empty() && s.back() == '\n') return static_cast<pid_t>(std::stol(s));
    std::this_thread::sleep_for(10ms);
  }
  // Callers must check for a positive pid before they go on: kill with -1 would signal every
  // process this user may signal.
  return -1;
}

// Whether the process is gone or only a zombie waiting for its reaper.
bool goneOrZombie(pid_t pid) {
  // 500 tries 10 ms apart, about five seconds, as a killed process may take a moment to go.
  for (int i = 0; i < 500; ++i) {
    std::string stat;
    // A stat file that cannot be read counts as a process that is gone.
    if (readFile("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    // The line reads: pid, name in parentheses, state letter. The name may itself hold a
    // parenthesis, so the last one is searched for. In "42 (sh) Z 1" it is at index 6 and the
    // state at 6 + 2 = 8.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Codes up to 65535 are printed in decimal and larger ones in hexadecimal, so 65536 becomes
// 0x10000. The code is a long long because 0xC0000005 does not fit a signed 32-bit int. Code 0 is
// no error at all.
TEST(ProcessTest, ExitStatusTexts) {
  struct tc {
    long long code;
    const char* want;
  };
  const tc cases[] = {{1, "exit status 1"},           {2, "exit status 2"},
                      {255, "exit status 255"},       {65535, "exit status 65535"},
                      {65536, "exit status 0x10000"}, {0xC0000005LL, "exit status 0xc0000005"}};
  for (const auto& c : cases) EXPECT_EQ(test::textOf(exitStatusError(c.code)), c.want);
  EXPECT_OK(exitStatusError(0));
}

// Death by a signal is reported as 128 plus the signal's number: KILL is 9 and gives 137, TERM is
// 15 and gives 143. Text on stderr does not make a run fail; only the status does.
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
    result<processOutput> r = runProcess(shell(c.script), captureMode::combined);
    EXPECT_TRUE(r.value.started) << c.script;
    EXPECT_EQ(r.value.exitCode, c.code) << c.script;
    EXPECT_EQ(test::textOf(r.err), c.err) << c.script;
    // The error must be set exactly when a text is expected: *c.err is the first character, which
    // is 0 for the empty string.
    EXPECT_EQ(bool(r.err), *c.err != 0) << c.script;
  }
}

// A bare name is searched for in the given path list and fails with the $PATH text; a name with a
// slash is looked at directly and fails with the reason for that one file.
TEST(ProcessTest, NotFoundTexts) {
  std::string found;
  EXPECT_EQ(test::textOf(lookPath("fx-no-such-program", "/usr/bin:/bin", found)),
            "exec: \"fx-no-such-program\": executable file not found in $PATH");
  // Quotes, backslashes and line ends in the name are escaped in the message, so it stays on one
  // line.
  EXPECT_EQ(test::textOf(lookPath("a\"b\\c\n", "/usr/bin", found)),
            "exec: \"a\\\"b\\\\c\\n\": executable file not found in $PATH");
  EXPECT_EQ(test::textOf(lookPath("", "/usr/bin", found)), "exec: \"\": executable file not found in $PATH");
  EXPECT_EQ(test::textOf(lookPath("./fx-missing", "/usr/bin", found)),
            "exec: \"./fx-missing\": stat ./fx-missing: no such file or directory");
  EXPECT_EQ(test::textOf(lookPath("/tmp", "", found)), "exec: \"/tmp\": is a directory");

  // The same failure through both ways of starting: startProcess gives no child, runProcess says
  // that nothing started, and both carry the text of lookPath.
  processSpec s;
  s.program = "fx-no-such-program";
  result<childPtr> r = startProcess(s);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(test::textOf(r.err), "exec: \"fx-no-such-program\": executable file not found in $PATH");
  result<processOutput> pr = runProcess(s, captureMode::discard);
  EXPECT_FALSE(pr.value.started);
  EXPECT_EQ(test::textOf(pr.err), test::textOf(r.err));
}

// The same script name exists in the current directory and in sub, so a lookup that honoured a
// relative entry would find one of them and fail the test.
TEST(ProcessTest, LookPathNeverUsesCurrentOrRelativeDirectories) {
  tempDir t("fx-proc-");
  ASSERT_OK(makeDirs(t.path + "/sub", 0755));
  writeScript(t.path + "/fxprobe", "echo cwd");
  writeScript(t.path + "/sub/fxprobe", "echo sub");
  writeScript(t.path + "/plain", "echo plain");
  ASSERT_OK(writeFile(t.path + "/noexec", "", 0644));

  // The working directory belongs to the whole process, so it is kept as a descriptor and restored
  // at the end. The checks in between are expectations, not assertions: a failed one does not skip
  // the way back.
  int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::chdir(t.path.c_str()), 0);
  std::string found;
  // Empty entries count as relative too, since POSIX reads them as the current directory.
  for (const char* pathValue : {"", ":", ".", "./", "sub", "sub:.:", "::/fx-nonexistent"})
    EXPECT_TRUE(lookPath("fxprobe", pathValue, found)) << '"' << pathValue << '"';
  // The first two entries would match but are passed over, and the search goes on to the absolute
  // one.
  EXPECT_OK(lookPath("fxprobe", ".:sub:" + t.path + "/sub", found));
  EXPECT_EQ(found, t.path + "/sub/fxprobe");
  // A trailing slash in the entry is not doubled in the result.
  EXPECT_OK(lookPath("fxprobe", t.path + "/", found));
  EXPECT_EQ(found, t.path + "/fxprobe");
  // The file exists but has mode 0644, so it does not count as a program.
  EXPECT_TRUE(lookPath("noexec", t.path, found));
  EXPECT_OK(lookPath("./plain", "", found));  // a path with a separator is used as it is

  // Starting a bare name that only the current directory holds fails too.
  processSpec s;
  s.program = "fxprobe";
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_FALSE(r.value.started);
  EXPECT_EQ(test::textOf(r.err), "exec: \"fxprobe\": executable file not found in $PATH");
  ASSERT_EQ(::fchdir(saved), 0);
  ::close(saved);
}

// With replaceEnv the child sees the given list and nothing of this process, neither the variable
// set here nor HOME. Of two entries for A the later one counts, hence 3 and not 1. The shell
// itself is still found although the list has no PATH.
TEST(ProcessTest, ReplacedEnvironmentLastWins) {
  test::scopedEnv agentOnly("FX_PROC_AGENT_ONLY", "x");
  processSpec s = shell("echo \"$A-$B-${FX_PROC_AGENT_ONLY-unset}-${HOME-unset}\"");
  s.replaceEnv = true;
  s.env = {"A=1", "B=2", "A=3"};
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "3-2-unset-unset\n");

  s.env.clear();  // an empty list is an empty environment
  EXPECT_EQ(outputOf(runProcess(s, captureMode::combined)), "--unset-unset\n");
}

TEST(ProcessTest, InheritedEnvironment) {
  // Declared outside the block so that the result outlives the variable, which has to be set only
  // while the run takes place.
  result<processOutput> r;
  {
    test::scopedEnv inherited("FX_PROC_TEST", "inherited");
    r = runProcess(shell("echo \"$FX_PROC_TEST\""), captureMode::stdoutOnly);
  }
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "inherited\n");
}

TEST(ProcessTest, WorkingDirectory) {
  tempDir t("fx-proc-");
  processSpec s = shell("pwd -P");
  s.dir = t.path;
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_OK(r.err);
  // pwd -P prints the path with symbolic links resolved, and the temporary directory may lie
  // behind one, so the expected text is resolved as well.
  std::string real;
  ASSERT_OK(resolvePath(t.path, real));
  EXPECT_EQ(r.value.output, real + "\n");

  // A relative program path is taken from the working directory.
  writeScript(t.path + "/here", "echo here");
  processSpec h;
  h.program = "./here";
  h.dir = t.path;
  EXPECT_EQ(outputOf(runProcess(h, captureMode::combined)), "here\n");

  // A directory that cannot be entered means that the program never started: the error names the
  // chdir and is not an exit status.
  s.dir = t.path + "/missing";
  r = runProcess(s, captureMode::combined);
  EXPECT_FALSE(r.value.started);
  EXPECT_EQ(test::textOf(r.err), "chdir " + t.path + "/missing: no such file or directory");
}

// cat returns at once because stdin is /dev/null. $$ is the shell's pid, so the listing shows the
// shell's descriptors and not those ls opens for itself; the stray one would appear there as a
// further number if it were passed on.
TEST(ProcessTest, StdinIsNullAndNoStrayDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(stray, 0);
  result<processOutput> r = runProcess(shell("cat; readlink /proc/$$/fd/0; ls /proc/$$/fd"), captureMode::stdoutOnly);
  ::close(stray);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "/dev/null\n0\n1\n2\n");
}

TEST(ProcessTest, SeparatePipes) {
  result<childPtr> s = startProcess(shell("echo out1; echo err1 >&2; echo out2; exit 4"));
  ASSERT_OK(s.err);
  // One thread for each pipe, so that neither stream has to wait until the other has been read to
  // its end.
  auto out = std::async(std::launch::async, readAll, stdoutReader(*s.value));
  auto err = std::async(std::launch::async, readAll, stderrReader(*s.value));
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(err.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out.get(), "out1\nout2\n");
  EXPECT_EQ(err.get(), "err1\n");
  EXPECT_EQ(test::textOf(waitProcess(*s.value)), "exit status 4");
  EXPECT_EQ(test::textOf(waitProcess(*s.value)), "exit status 4");  // the result is kept
  EXPECT_TRUE(testProcessEnded(*s.value));
}

// The combined output must keep the order in which the script wrote to the two streams, which two
// pipes read separately could not promise.
TEST(ProcessTest, CaptureModes) {
  const char* script = "echo 1; echo 2 >&2; echo 3; echo 4 >&2";
  EXPECT_EQ(outputOf(runProcess(shell(script), captureMode::combined)), "1\n2\n3\n4\n");
  EXPECT_EQ(outputOf(runProcess(shell(script), captureMode::stdoutOnly)), "1\n3\n");
  result<processOutput> d = runProcess(shell(script), captureMode::discard);
  EXPECT_OK(d.err);
  EXPECT_TRUE(d.value.started);
  EXPECT_EQ(d.value.output, "");
  EXPECT_EQ(d.value.exitCode, 0);
}

// The lines add up to 188890 bytes, more than the 64 KiB a Linux pipe holds by default, so the
// output has to be read while the process is still writing or both sides would wait for ever.
TEST(ProcessTest, LargeCombinedOutput) {
  result<processOutput> r = runProcess(shell("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done"),
                                       captureMode::combined);
  EXPECT_OK(r.err);
  EXPECT_EQ(std::count(r.value.output.begin(), r.value.output.end(), '\n'), 20000);
}

// A cancelled context and one whose time is up give different texts, and in both cases the marker
// file must be missing, which proves that the script did not run.
TEST(ProcessTest, ContextAlreadyEndedStartsNothing) {
  tempDir t("fx-proc-");
  std::string marker = t.path + "/ran";
  auto [c, cancel] = withCancel(backgroundContext());
  cancel();
  processSpec s = shell("touch " + marker);
  s.ctx = c;
  result<childPtr> r = startProcess(s);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(test::textOf(r.err), "context canceled");
  s.ctx = withTimeout(backgroundContext(), 0ns).ctx;
  result<processOutput> pr = runProcess(s, captureMode::combined);
  EXPECT_FALSE(pr.value.started);
  EXPECT_EQ(test::textOf(pr.err), "context deadline exceeded");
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
    result<childPtr> r = startProcess(s);
    ASSERT_OK(r.err);
    // Waits until the background sleep exists; a cancel before that would leave nothing to check.
    pid_t bg = waitForPid(pidFile);
    ASSERT_GT(bg, 0);
    EXPECT_FALSE(testProcessEnded(*r.value));
    cancel();
    auto w = std::async(std::launch::async, [&] { return waitProcess(*r.value); });
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(test::textOf(w.get()), "signal: killed");
    if (c.killTree) {
      // A zombie is accepted because the killed sleep is not a direct child, and whoever inherits
      // it may not have reaped it yet.
      EXPECT_TRUE(goneOrZombie(bg));
      // Pipes are at their end: nothing holds them any more.
      auto out = std::async(std::launch::async, readAll, stdoutReader(*r.value));
      ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
    } else {
      // Signal 0 only asks whether the process exists. The sleep is then killed by hand so that it
      // does not outlive the test.
      EXPECT_EQ(::kill(bg, 0), 0);
      ::kill(bg, SIGKILL);
    }
  }
}

// A limit that runs out during the run shows as death by SIGKILL, with exit code 128 + 9 = 137.
// The deadline text appears only when the time was up before the start, as tested above.
TEST(ProcessTest, DeadlineEndsARun) {
  processSpec s = shell("sleep 100");
  s.ctx = withTimeout(backgroundContext(), 100ms).ctx;
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_TRUE(r.value.started);
  EXPECT_EQ(test::textOf(r.err), "signal: killed");
  EXPECT_EQ(r.value.exitCode, 128 + SIGKILL);
}

// The shell exits at once, but its background sleep inherited stdout and keeps the pipe open, so
// the reader sees no end until the reads are aborted.
TEST(ProcessTest, AbortReadsUnblocksAReaderHeldOpenByAGrandchild) {
  result<childPtr> r = startProcess(shell("sleep 100 & echo $!"));
  ASSERT_OK(r.err);
  auto out = std::async(std::launch::async, readAll, stdoutReader(*r.value));
  EXPECT_OK(waitProcess(*r.value));  // the shell itself is done
  // The timeout is the expected result: it shows that the end of the shell alone does not free the
  // reader.
  EXPECT_EQ(out.wait_for(200ms), std::future_status::timeout);
  abortReads(*r.value);
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  std::string text = out.get();
  char buf[8];
  // After the abort, new reads on both pipes report the end at once instead of blocking.
  EXPECT_EQ(stdoutReader(*r.value)(buf, sizeof buf), 0);
  EXPECT_EQ(stderrReader(*r.value)(buf, sizeof buf), 0);
  // The pid read before the abort is needed for the clean-up, and std::stol throws on an empty
  // string.
  ASSERT_FALSE(text.empty());
  ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
}

// Finished reads take what the pipe holds and then end, although a grandchild still holds it open.
TEST(ProcessTest, FinishedReadsTakeWhatThePipeHeldThenEnd) {
  tempDir t("fx-proc-");
  const std::string pidFile = t.path + "/bg";
  // The 20000 bytes fit into the pipe, so the shell can finish with nobody reading; a larger
  // output would block it and the wait below. The pid goes to a file to keep the output purely the
  // letter a.
  result<childPtr> r = startProcess(
      shell("sleep 100 & echo $! > '" + pidFile + "'; head -c 20000 /dev/zero | tr '\\0' a"), outputPipes::merged);
  ASSERT_OK(r.err);
  EXPECT_OK(waitProcess(*r.value));  // its output is in the pipe
  finishReads(*r.value);
  auto out = std::async(std::launch::async, readAll, stdoutReader(*r.value));
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out.get(), std::string(20000, 'a'));
  std::string pid;
  ASSERT_OK(readFile(pidFile, pid));
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

// The sleep holds the output pipe open after the shell has exited with 0. The run must still
// return, with success and the pid already written, rather than wait for the pipe's end.
TEST(ProcessTest, CaptureIsBoundedAfterTheProcessEnds) {
  result<processOutput> r = runProcess(shell("sleep 100 & echo $!"), captureMode::combined);
  EXPECT_OK(r.err);
  ASSERT_FALSE(r.value.output.empty());
  ::kill(static_cast<pid_t>(std::stol(r.value.output)), SIGKILL);
}

TEST(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
  tempDir t("fx-proc-");
  std::string pidFile = t.path + "/pid";
  // exec puts the sleep in the shell's place under the same pid, so the pid in the file is that of
  // the child itself.
  result<childPtr> r = startProcess(shell("echo $$ > " + pidFile + "; exec sleep 100"));
  ASSERT_OK(r.err);
  pid_t pid = waitForPid(pidFile);
  ASSERT_GT(pid, 0);
  r.value.reset();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

// Two threads wait for one child while a third polls it: both waiters must get the same result and
// the poller must see the end.
TEST(ProcessTest, TerminateAndConcurrentWaiters) {
  result<childPtr> r = startProcess(shell("exec sleep 100"));
  ASSERT_OK(r.err);
  auto a = std::async(std::launch::async, [&] { return test::textOf(waitProcess(*r.value)); });
  auto b = std::async(std::launch::async, [&] { return test::textOf(waitProcess(*r.value)); });
  auto poller = std::async(std::launch::async, [&] {
    // At most 3000 polls 10 ms apart, about 30 seconds, which stays within the 60 seconds allowed
    // for this thread below.
    for (int i = 0; i < 3000 && !testProcessEnded(*r.value); ++i) std::this_thread::sleep_for(10ms);
    return testProcessEnded(*r.value);
  });
  // Gives the waiters time to block first, so that the kill usually arrives while they wait. The
  // expected results do not depend on it.
  std::this_thread::sleep_for(20ms);
  terminateProcess(*r.value);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(poller.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(a.get(), "signal: killed");
  EXPECT_EQ(b.get(), "signal: killed");
  EXPECT_TRUE(poller.get());
  terminateProcess(*r.value);  // harmless once ended
}

// A walker started in the background, whose every generation comes back to this process as an
// orphan: forks, lets the parent exit and goes on in the child, 4000 times a second for seconds.
void startWalker(const std::string& doneFile, int seconds) {
  // The shell exits right after the ampersand, which leaves the walker an orphan. Callers turn on
  // adoption first, so that it comes to this process and not to another.
  result<processOutput> r = runProcess(shell("'" + test::walkerProgram() + "' -d '" + doneFile + "' " +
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
      // Stays empty in the round without a scope; an opened scope lasts until the end of its
      // round.
      processScopePtr scope(nullptr, nullptr);
      if (scoped) scope = openProcessScope();
      // Each round needs its own name: the file of the first round is still there and would end
      // the second loop at once.
      const std::string done = d.path + (scoped ? "/done-scoped" : "/done");
      startWalker(done, 2);
      size_t most = 0;
      while (!pathExists(done)) most = std::max(most, test::zombieChildrenOf(::getpid()));
      std::printf("most zombie children seen (%s): %zu\n", scoped ? "a scope open" : "no scope", most);
      // At 4000 a second for two seconds about 8000 orphans pass through. Unreaped they would pile
      // up into the thousands; the limit leaves room for those that have exited but are not yet
      // collected.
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
    const tc cases[] = {{"exit 0", "", 0},
                        {"exit 3", "exit status 3", 3},
                        {"kill -TERM $$", "signal: terminated", 143}};
    int rounds = 0;
    // The checks repeat for as long as the walker runs. The system hands out a child's exit status
    // only once, so a reaper that collected one of these children without keeping its status would
    // show here as a wrong result.
    while (!pathExists(done)) {
      rounds++;
      for (const tc& c : cases) {
        result<processOutput> r = runProcess(shell(c.script), captureMode::discard);
        EXPECT_EQ(test::textOf(r.err), c.want) << c.script;
        EXPECT_EQ(r.value.exitCode, c.code) << c.script;
        for (bool late : {false, true}) {
          processSpec tree = shell(c.script);
          tree.killTree = true;
          result<childPtr> s = startProcess(tree);
          ASSERT_OK(s.err);
          // The late case lets the child end first, so its result has to be kept until somebody
          // asks for it.
          if (late)
            while (!testProcessEnded(*s.value)) std::this_thread::sleep_for(1ms);
          EXPECT_EQ(test::textOf(waitProcess(*s.value)), c.want) << c.script << (late ? ", waited for late" : "");
        }
      }
    }
    // Guards against an empty pass, where the walker finished before a single round was checked.
    EXPECT_GT(rounds, 0);
  });
}

}  // namespace
}  // namespace fx
