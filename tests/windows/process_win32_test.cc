// Child processes on Windows, with real children: the test child argv_child.exe (next to this test
// binary) and cmd.exe.
#include "platform/processes/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/files/files.h"
#include "platform/runtime/env.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"
#include "platform/text/win32_text_internal.h"
#include "support/expect_ok.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using namespace std::chrono_literals;

std::string exeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string p = fromWide(std::wstring_view(buf, n));
  return p.substr(0, p.find_last_of("\\/"));
}

std::string childExe() { return exeDir() + "\\argv_child.exe"; }

// Wine tells itself by an export of its ntdll.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

using test::tempDir;

void copyChildTo(const std::string& to) {
  ASSERT_TRUE(::CopyFileW(toWide(childExe()).c_str(), toWide(to).c_str(), FALSE)) << to;
}

void writeText(const std::string& path, const std::string& text) {
  HANDLE h = ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::CloseHandle(h);
}

using test::scopedEnv;

// Every process of these tests runs under a time limit, so that a fault cannot hang the run.
processSpec child(std::vector<std::string> args) {
  processSpec s;
  s.program = childExe();
  s.args = std::move(args);
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  return s;
}

std::string hexOf(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string readAll(const readFn& rd) {
  std::string out;
  char buf[4096];
  for (long long n; (n = rd(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads a process id that a child writes to a file, waiting a bounded time for it.
DWORD waitForPid(const std::string& file) {
  for (int i = 0; i < 1000; ++i) {
    HANDLE h = ::CreateFileW(toWide(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      char buf[64];
      DWORD got = 0;
      ::ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
      ::CloseHandle(h);
      std::string s(buf, got);
      if (!s.empty() && s.back() == '\n') return static_cast<DWORD>(std::stoul(s));
    }
    ::Sleep(10);
  }
  return 0;
}

// A handle on a process that the test did not start, opened while it runs.
struct watched {
  HANDLE h = nullptr;
  explicit watched(DWORD pid) : h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  ~watched() {
    if (h) ::CloseHandle(h);
  }
  // The exit code once the process has ended (waiting up to 10 s), or -1 while it runs.
  long long exitCodeWhenGone() const {
    if (::WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) return -1;
    DWORD c = 0;
    return ::GetExitCodeProcess(h, &c) ? static_cast<long long>(c) : -1;
  }
};

void killPid(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return;
  ::TerminateProcess(h, 9);
  ::WaitForSingleObject(h, 10000);
  ::CloseHandle(h);
}

TEST(WinProcessTest, ArgumentsArriveOneByOne) {
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "two words",
                                         "  ",
                                         "tab\there",
                                         "line\nfeed",
                                         "quote\"inside",
                                         "\"",
                                         "\"\"",
                                         "back\\slash",
                                         "trailing\\",
                                         "trailing two\\\\",
                                         "\\\"",
                                         "a\\\\\"b c",
                                         "%PATH%",
                                         "a&b|c<d>e^f",
                                         "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  result<processOutput> r = runProcess(child(all), captureMode::stdoutOnly);
  ASSERT_OK(r.err);
  std::string want;
  for (const auto& a : args) want += hexOf(a) + "\n";
  EXPECT_EQ(r.value.output, want);
}

TEST(WinProcessTest, ReplacedEnvironmentLastNameWinsWithoutCase) {
  processSpec s = child({"envlist"});
  s.replaceEnv = true;
  s.env = {"SystemRoot=" + getEnv("SystemRoot").value_or("C:\\windows"),
           "Path=C:\\first",
           "FX_ONE=1",
           "PATH=C:\\last",
           "fx_one=2",
           "zeta=z",
           "Alpha=a"};
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  ASSERT_OK(r.err);
  // One entry per name, the last one given, the block sorted by name without regard to case. A
  // system may add entries of its own to a child's block; only ours are looked at.
  std::vector<std::string> ours;
  for (std::string_view line : split(r.value.output, '\n')) {
    std::string l = toLowerAscii(line);
    if (hasPrefix(l, "path=") || hasPrefix(l, "fx_one=") || hasPrefix(l, "zeta=") || hasPrefix(l, "alpha="))
      ours.emplace_back(line);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Alpha=a", "fx_one=2", "PATH=C:\\last", "zeta=z"})) << r.value.output;
}

TEST(WinProcessTest, EmptyReplacedEnvironment) {
  processSpec s = child({"env", "FX_NOT_THERE"});
  s.replaceEnv = true;
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "<unset>\n");
}

TEST(WinProcessTest, InheritedEnvironment) {
  scopedEnv v("FX_PROC_INHERITED", "from the agent");
  result<processOutput> r = runProcess(child({"env", "fx_proc_inherited"}), captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "from the agent\n");
}

TEST(WinProcessTest, NulInArgumentOrEnvironmentIsRefused) {
  processSpec a = child({"args", std::string("a\0--evil", 8)});
  result<processOutput> r = runProcess(a, captureMode::stdoutOnly);
  EXPECT_FALSE(r.value.started);
  EXPECT_NE(test::textOf(r.err).find("NUL"), std::string::npos) << test::textOf(r.err);

  processSpec e = child({"env", "X"});
  e.replaceEnv = true;
  e.env = {std::string("A=1\0X=injected", 15)};
  r = runProcess(e, captureMode::stdoutOnly);
  EXPECT_FALSE(r.value.started);
  EXPECT_NE(test::textOf(r.err).find("NUL"), std::string::npos) << test::textOf(r.err);
}

TEST(WinProcessTest, LookPathWithExtensions) {
  tempDir a("fx-proc-"), b("fx-proc-"), cwd("fx-proc-");
  copyChildTo(b / "tool.exe");
  copyChildTo(b / "both.com");
  copyChildTo(b / "both.exe");
  copyChildTo(a / "plain");  // no executable extension: never a match
  copyChildTo(a / "named.txt");
  ASSERT_TRUE(::CreateDirectoryW(toWide(a / "dir.exe").c_str(), nullptr));
  copyChildTo(b / "dir.exe");
  copyChildTo(cwd / "here.exe");
  scopedEnv ext("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  const std::string path = a.path + ";" + b.path;
  struct tc {
    std::string program, want;
  };
  const tc found[] = {
      {"tool", b / "tool.exe"},   {"tool.exe", b / "tool.exe"}, {"TOOL.EXE", b / "TOOL.EXE"},
      {"both", b / "both.com"},   {"both.exe", b / "both.exe"}, {"dir", b / "dir.exe"},
      {"dir.exe", b / "dir.exe"},
  };
  for (const auto& c : found) {
    std::string got;
    error e = lookPath(c.program, path, got);
    EXPECT_OK(e) << c.program << ": " << test::textOf(e);
    EXPECT_TRUE(equalFoldAscii(got, c.want)) << c.program << ": " << got;
  }
  // A quoted element, as the system writes one that holds ";".
  std::string got;
  EXPECT_OK(lookPath("tool", "\"" + b.path + "\"", got));

  // Never the current directory: not through ".", an empty element or a relative one.
  wchar_t old[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(::SetCurrentDirectoryW(toWide(cwd.path).c_str()));
  for (const std::string& p : {std::string(), std::string("."), std::string(";;"), std::string(".\\"),
                               std::string("..\\") + cwd.path.substr(cwd.path.find_last_of('\\') + 1)}) {
    error e = lookPath("here", p, got);
    EXPECT_EQ(test::textOf(e), "exec: \"here\": executable file not found in %PATH%") << "PATH=" << p;
  }
  ::SetCurrentDirectoryW(old);

  for (const char* name : {"plain", "named", "named.txt", "missing", ""}) {
    error e = lookPath(name, path, got);
    EXPECT_EQ(test::textOf(e), "exec: " + quote(name) + ": executable file not found in %PATH%");
  }
  // With a separator the program is used as given, never searched.
  EXPECT_OK(lookPath(b / "tool", "", got));
  EXPECT_TRUE(equalFoldAscii(got, b / "tool.exe")) << got;
  EXPECT_TRUE(lookPath(a / "tool", path, got));
}

TEST(WinProcessTest, StartsWhatTheSearchPathFinds) {
  tempDir a("fx-proc-");
  copyChildTo(a / "fxchild.exe");
  scopedEnv p("PATH", a.path + ";" + getEnv("PATH").value_or(""));
  processSpec s = child({"print", "o:found"});
  s.program = "fxchild";
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "found\n");

  s.program = "fx-no-such-program";
  r = runProcess(s, captureMode::combined);
  EXPECT_FALSE(r.value.started);
  EXPECT_EQ(test::textOf(r.err), "exec: \"fx-no-such-program\": executable file not found in %PATH%");
}

TEST(WinProcessTest, WorkingDirectory) {
  tempDir d("fx-proc-");
  processSpec s;
  s.program = "cmd";
  s.args = {"/c", "cd"};
  s.dir = d.path;
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  EXPECT_TRUE(equalFoldAscii(trimSpace(r.value.output), d.path)) << r.value.output;

  s.dir = d / "missing";
  r = runProcess(s, captureMode::stdoutOnly);
  EXPECT_FALSE(r.value.started);
  EXPECT_TRUE(hasPrefix(test::textOf(r.err), "chdir " + s.dir + ": ")) << test::textOf(r.err);
}

TEST(WinProcessTest, ExitCodes) {
  struct tc {
    std::string code;
    int want;
    const char* text;
  };
  const tc cases[] = {{"0", 0, ""},
                      {"3", 3, "exit status 3"},
                      {"65535", 65535, "exit status 65535"},
                      {"0x10000", 0x10000, "exit status 0x10000"},
                      {"0xC0000005", static_cast<int>(0xC0000005u), "exit status 0xc0000005"}};
  for (const auto& c : cases) {
    result<processOutput> r = runProcess(child({"exit", c.code}), captureMode::discard);
    EXPECT_TRUE(r.value.started);
    EXPECT_EQ(r.value.exitCode, c.want) << c.code;
    EXPECT_EQ(test::textOf(r.err), c.text) << c.code;
  }
  processSpec s;
  s.program = "cmd";
  s.args = {"/c", "exit 2"};
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  EXPECT_EQ(runProcess(s, captureMode::discard).err.text, "exit status 2");
}

TEST(WinProcessTest, BatchFilesRunThroughCmdWithSafeArguments) {
  tempDir d("fx-proc-");
  writeText(d / "echoargs.cmd", "@echo off\r\necho [%1] [%2]\r\n");
  processSpec s = child({"a&echo injected", "two words"});
  s.program = d / "echoargs.cmd";
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  EXPECT_EQ(trimSpace(r.value.output), "[\"a&echo injected\"] [\"two words\"]") << r.value.output;

  for (const char* bad : {"%PATH%", "a\"&echo injected&\"", "line\nbreak"}) {
    s.args = {bad};
    r = runProcess(s, captureMode::stdoutOnly);
    EXPECT_FALSE(r.value.started) << bad;
    EXPECT_NE(test::textOf(r.err).find("batch file argument"), std::string::npos) << test::textOf(r.err);
  }
}

TEST(WinProcessTest, StandardInputIsTheNullDevice) {
  result<processOutput> r = runProcess(child({"stdin"}), captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value.output, "0\n");
}

TEST(WinProcessTest, OnlyTheStandardHandlesAreInherited) {
  if (underWine()) GTEST_SKIP() << "wine hands every inheritable handle to a child, whatever the handle list says";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ev = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_TRUE(ev);
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(ev));
  result<processOutput> r = runProcess(child({"handle", value}), captureMode::discard);
  ::CloseHandle(ev);
  EXPECT_EQ(r.value.exitCode, 3) << "an inheritable handle of the agent reached the child";
}

TEST(WinProcessTest, TwoPipes) {
  result<childPtr> s = startProcess(child({"print", "o:out1", "e:err1", "o:out2", "e:err2"}));
  ASSERT_OK(s.err);
  auto err = std::async(std::launch::async, [&] { return readAll(stderrReader(*s.value)); });
  std::string out = readAll(stdoutReader(*s.value));
  ASSERT_EQ(err.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out, "out1\nout2\n");
  EXPECT_EQ(err.get(), "err1\nerr2\n");
  EXPECT_OK(waitProcess(*s.value));
  EXPECT_TRUE(testProcessEnded(*s.value));
}

TEST(WinProcessTest, CaptureModes) {
  const std::vector<std::string> script = {"print", "o:1", "e:2", "o:3", "e:4"};
  EXPECT_EQ(runProcess(child(script), captureMode::combined).value.output, "1\n2\n3\n4\n");
  EXPECT_EQ(runProcess(child(script), captureMode::stdoutOnly).value.output, "1\n3\n");
  result<processOutput> d = runProcess(child(script), captureMode::discard);
  EXPECT_TRUE(d.value.started);
  EXPECT_OK(d.err);
  EXPECT_EQ(d.value.output, "");
}

TEST(WinProcessTest, LargeOutputIsReadWhole) {
  // More than the pipe holds, so the child blocks until the reader drains it.
  processSpec s;
  s.program = "cmd";
  s.args = {"/c", "for /l %i in (1,1,3000) do @echo line %i of a long output"};
  s.ctx = withTimeout(backgroundContext(), 120s).ctx;
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_OK(r.err);
  EXPECT_NE(r.value.output.find("line 1 of"), std::string::npos);
  EXPECT_NE(r.value.output.find("line 3000 of a long output"), std::string::npos);
  EXPECT_GT(r.value.output.size(), 70000u);
}

TEST(WinProcessTest, ContextAlreadyEnded) {
  processSpec s = child({"print", "o:never"});
  cancelPair c = withCancel(backgroundContext());
  c.cancel();
  s.ctx = c.ctx;
  result<childPtr> r = startProcess(s);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(test::textOf(r.err), "context canceled");
  result<processOutput> pr = runProcess(s, captureMode::combined);
  EXPECT_FALSE(pr.value.started);
  EXPECT_EQ(test::textOf(pr.err), "context canceled");
}

TEST(WinProcessTest, DeadlineTerminatesWithExitCodeOne) {
  processSpec s = child({"sleep", "60000"});
  s.ctx = withTimeout(backgroundContext(), 300ms).ctx;
  result<processOutput> r = runProcess(s, captureMode::combined);
  EXPECT_TRUE(r.value.started);
  EXPECT_EQ(r.value.exitCode, 1);
  EXPECT_EQ(test::textOf(r.err), "exit status 1");
}

TEST(WinProcessTest, TreeKillReachesTheGrandchild) {
  tempDir d("fx-proc-");
  cancelPair c = withCancel(backgroundContext());
  processSpec s = child({"spawn", d / "pid"});
  s.ctx = c.ctx;
  s.killTree = true;
  result<childPtr> r = startProcess(s);
  ASSERT_OK(r.err);
  DWORD grandchild = waitForPid(d / "pid");
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(testProcessEnded(*r.value));
  watched g(grandchild);
  ASSERT_TRUE(g.h);
  auto out = std::async(std::launch::async, [&] { return readAll(stdoutReader(*r.value)); });
  c.cancel();
  EXPECT_EQ(test::textOf(waitProcess(*r.value)), "exit status 1");
  EXPECT_EQ(g.exitCodeWhenGone(), 1);
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
}

// Once the output is no longer wanted, what a grandchild still writes to the pipe (both streams in
// one here) is read and thrown away: it never blocks on the full pipe, and finishes.
TEST(WinProcessTest, DiscardedOutputNeverBlocksAWriter) {
  tempDir d("fx-proc-");
  processSpec s = child({"start", "flood", d / "done", "4000000"});
  s.killTree = true;
  result<childPtr> r = startProcess(s, outputPipes::merged);
  ASSERT_OK(r.err);
  EXPECT_OK(waitProcess(*r.value));
  char buf[4096];
  EXPECT_GT(stdoutReader(*r.value)(buf, sizeof buf), 0);  // the flood has begun
  EXPECT_EQ(stderrReader(*r.value)(buf, sizeof buf), 0);  // one pipe: nothing on its own
  discardOutput(*r.value);
  EXPECT_EQ(stdoutReader(*r.value)(buf, sizeof buf), 0);  // no longer for the caller
  bool done = false;
  for (int i = 0; i < 3000 && !done; i++) {
    done = std::filesystem::exists(d / "done");
    if (!done) ::Sleep(10);
  }
  EXPECT_TRUE(done) << "the writer blocked on the pipe";
}

// Finished reads take what the pipe holds and then end, although a grandchild still holds it open.
TEST(WinProcessTest, FinishedReadsTakeWhatThePipeHeldThenEnd) {
  tempDir d("fx-proc-");
  processSpec s = child({"leave", d / "pid", "8000"});
  s.killTree = true;
  result<childPtr> r = startProcess(s, outputPipes::merged);
  ASSERT_OK(r.err);
  EXPECT_OK(waitProcess(*r.value));  // its output is in the pipe
  DWORD holder = waitForPid(d / "pid");
  ASSERT_NE(holder, 0u);
  finishReads(*r.value);
  auto out = std::async(std::launch::async, [&] { return readAll(stdoutReader(*r.value)); });
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  std::string want;
  for (int i = 0; i < 80; i++) want += std::string(99, 'f') + "\n";
  EXPECT_EQ(out.get(), want);
  killPid(holder);
}

TEST(WinProcessTest, WithoutTreeOnlyTheProcessIsTerminated) {
  tempDir d("fx-proc-");
  processSpec s = child({"spawn", d / "pid"});
  result<childPtr> r = startProcess(s);
  ASSERT_OK(r.err);
  DWORD grandchild = waitForPid(d / "pid");
  ASSERT_NE(grandchild, 0u);
  terminateProcess(*r.value);
  EXPECT_EQ(test::textOf(waitProcess(*r.value)), "exit status 1");
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_TRUE(h);
  EXPECT_EQ(::WaitForSingleObject(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(h);
  abortReads(*r.value);  // the grandchild still holds the pipes
  killPid(grandchild);
}

TEST(WinProcessTest, AbortReadsUnblocksReaders) {
  tempDir d("fx-proc-");
  result<childPtr> r = startProcess(child({"spawn", d / "pid"}));
  ASSERT_OK(r.err);
  DWORD grandchild = waitForPid(d / "pid");
  auto out = std::async(std::launch::async, [&] { return readAll(stdoutReader(*r.value)); });
  auto err = std::async(std::launch::async, [&] { return readAll(stderrReader(*r.value)); });
  EXPECT_EQ(out.wait_for(200ms), std::future_status::timeout);
  abortReads(*r.value);
  EXPECT_EQ(out.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(err.wait_for(10s), std::future_status::ready);
  char buf[16];
  EXPECT_EQ(stdoutReader(*r.value)(buf, sizeof buf), 0);  // and every read after it
  terminateProcess(*r.value);
  killPid(grandchild);
}

TEST(WinProcessTest, CaptureStopsAfterGraceWhenALeftoverHoldsTheOutput) {
  tempDir d("fx-proc-");
  // The child exits at once; its grandchild keeps the combined pipe open for a minute.
  processSpec s = child({"spawn", d / "pid", "0"});
  s.killTree = true;
  auto fut = std::async(std::launch::async, [&] { return runProcess(s, captureMode::combined); });
  DWORD grandchild = waitForPid(d / "pid");
  ASSERT_NE(grandchild, 0u);
  watched g(grandchild);
  ASSERT_TRUE(g.h);
  ASSERT_EQ(fut.wait_for(50s), std::future_status::ready);
  result<processOutput> r = fut.get();
  EXPECT_OK(r.err);
  // The record's end closed the job: the leftover went with it.
  EXPECT_EQ(g.exitCodeWhenGone(), 1);
}

// A tree kept with keepBackground in an open scope outlives its record, and ends when the scope closes.
TEST(WinProcessTest, AKeptTreeLivesUntilItsScopeCloses) {
  tempDir d;
  processScopePtr scope = openProcessScope();
  DWORD grandchild = 0;
  {
    processSpec s = child({"spawn", d / "pid", "0"});
    s.killTree = true;
    s.keepBackground = true;
    result<childPtr> r = startProcess(s);
    ASSERT_OK(r.err);
    grandchild = waitForPid(d / "pid");
    EXPECT_OK(waitProcess(*r.value));
    abortReads(*r.value);  // the grandchild holds the pipes
  }
  ASSERT_NE(grandchild, 0u);
  watched g(grandchild);
  ASSERT_TRUE(g.h);
  EXPECT_EQ(::WaitForSingleObject(g.h, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  scope.reset();
  EXPECT_EQ(g.exitCodeWhenGone(), 1);
}

// The stand-in for the agent in AgentDeathEndsTheStepTree: runs a step-like tree and waits to be
// ended from outside. Skipped unless that test starts it.
TEST(WinProcessTest, TreeHolderForAgentDeath) {
  auto file = getEnv("FX_TREE_PID_FILE");
  if (!file) GTEST_SKIP() << "started by AgentDeathEndsTheStepTree only";
  processScopePtr scope = openProcessScope();
  processSpec s = child({"spawn", *file});
  s.killTree = true;
  s.keepBackground = true;
  result<childPtr> r = startProcess(s);
  ASSERT_OK(r.err);
  ::Sleep(60000);
}

// The agent ended with TerminateProcess (no chance to stop) while a step with a child runs: the
// step's job object closes with the agent's handles and takes the whole tree along.
TEST(WinProcessTest, AgentDeathEndsTheStepTree) {
  tempDir d;
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  scopedEnv marker("FX_TREE_PID_FILE", d / "pid");
  processSpec agent;
  agent.program = fromWide(std::wstring_view(self, n));
  agent.args = {"--gtest_filter=WinProcessTest.TreeHolderForAgentDeath"};
  agent.ctx = withTimeout(backgroundContext(), 60s).ctx;
  result<childPtr> r = startProcess(agent);
  ASSERT_OK(r.err);
  DWORD grandchild = waitForPid(d / "pid");
  ASSERT_NE(grandchild, 0u);
  watched g(grandchild);
  ASSERT_TRUE(g.h);
  terminateProcess(*r.value);
  EXPECT_EQ(test::textOf(waitProcess(*r.value)), "exit status 1");
  EXPECT_NE(g.exitCodeWhenGone(), -1);
  abortReads(*r.value);
}

unsigned long hexNumber(const std::string& text) { return std::stoul(std::string(trimSpace(text)), nullptr, 16); }

// MSYS2 programs (Git for Windows' sh, its hooks, a GIT_SSH_COMMAND) ask about the pipes they write
// to, which needs the right to read the pipe end's attributes; the end stays a write end.
TEST(WinProcessTest, TheChildsEndOfAPipeCanBeAskedAbout) {
  for (captureMode mode : {captureMode::stdoutOnly, captureMode::combined}) {
    result<processOutput> r = runProcess(child({"access"}), mode);
    ASSERT_OK(r.err);
    const unsigned long granted = hexNumber(r.value.output);
    EXPECT_EQ(granted & FILE_READ_ATTRIBUTES, static_cast<unsigned long>(FILE_READ_ATTRIBUTES)) << r.value.output;
    EXPECT_EQ(granted & FILE_WRITE_DATA, static_cast<unsigned long>(FILE_WRITE_DATA)) << r.value.output;
    EXPECT_EQ(granted & FILE_READ_DATA, 0ul) << r.value.output;
  }
}

// A crashing program or a missing DLL opens no dialog for nobody to close, which would hold the
// step until its time-out: once the agent starts processes, its error mode says so, and its
// children inherit it.
TEST(WinProcessTest, NoErrorDialogsInTheAgentOrItsChildren) {
  result<processOutput> r = runProcess(child({"errormode"}), captureMode::stdoutOnly);
  ASSERT_OK(r.err);
  const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
  EXPECT_EQ(::GetErrorMode() & quiet, quiet);
  if (underWine()) GTEST_SKIP() << "wine does not hand a process's error mode to its children";
  EXPECT_EQ(hexNumber(r.value.output) & quiet, quiet) << r.value.output;
}

// A step's tree ends at once when one of its processes crashes, instead of waiting for the system's
// crash report to be closed; and with the agent's end.
TEST(WinProcessTest, AStepsJobEndsACrashingProcess) {
  if (underWine()) GTEST_SKIP() << "wine reports no limits of a job object";
  processSpec s = child({"joblimits"});
  s.killTree = true;
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  ASSERT_OK(r.err);
  const unsigned long want = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  EXPECT_EQ(hexNumber(r.value.output) & want, want) << r.value.output;
}

// A program that a step left running holds a file in the work tree open: once the step's record is
// gone, so is every process of its tree, and the tree can be removed.
TEST(WinProcessTest, AStepsTreeIsGoneWithItsRecord) {
  tempDir d("fx-proc-");
  ASSERT_OK(makeDirs(d / "work\\src", 0755));
  const std::string held = d / "work\\src\\held.txt";
  processSpec s = child({"start", "hold", held, d / "pid"});
  s.killTree = true;
  result<childPtr> r = startProcess(s);
  ASSERT_OK(r.err);
  const DWORD holder = waitForPid(d / "pid");
  ASSERT_NE(holder, 0u);
  watched h(holder);
  ASSERT_TRUE(h.h);
  EXPECT_OK(waitProcess(*r.value));
  abortReads(*r.value);  // the holder has the pipes too
  r.value.reset();
  EXPECT_EQ(::WaitForSingleObject(h.h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_OK(removeTree(d / "work"));
  EXPECT_FALSE(pathExists(d / "work"));
}

}  // namespace
}  // namespace fx
