// Integration-test harness: runs a real program (the agent, the devplane program) as a child with
// a whole environment of the test's choosing, captures its standard output and standard error
// (the agent log) on reader threads, and never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fx::test {

struct capturedStream {
  mutable std::mutex mu;
  std::condition_variable grew;
  std::string text;
  bool ended = false;
  int fd = -1;
  std::thread reader;
};

// A running child. Its destructor kills the child's process group with SIGKILL, reaps the child
// and joins the reader threads.
struct childProcess {
  pid_t pid = -1;
  std::optional<int> exitCode;  // once reaped: the exit status, or 128 + signal number
  capturedStream out;
  capturedStream err;
  std::atomic<bool> stopReading{false};

  childProcess() = default;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess();
};

// Starts program with args (argv[0] is added) and env as its whole environment ("NAME=VALUE"),
// standard input from /dev/null, in a process group of its own. Null and *err on failure.
std::unique_ptr<childProcess> startProgram(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, const std::string& cwd = "",
                                           std::string* err = nullptr);
// The agent built with the tests; with FERROLUX_TEST_WINDOWS_AGENT set (scripts/ci-windows.sh), that
// Windows agent under wine instead (WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES passed on).
std::unique_ptr<childProcess> startAgent(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                         const std::string& cwd = "");
std::unique_ptr<childProcess> startDevPlaneProgram(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env);

// Standard error (the agent log).
bool waitForLogLine(childProcess& c, std::string_view needle, std::chrono::milliseconds timeout);
bool waitForLogMatch(childProcess& c, const std::regex& lineRe, std::chrono::milliseconds timeout);
bool waitForLogCount(childProcess& c, std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);
std::string logText(const childProcess& c);
// Standard output.
bool waitForOutput(childProcess& c, std::string_view needle, std::chrono::milliseconds timeout);
std::string outputText(const childProcess& c);

// Waits for the child to end; its exit code, or nullopt when it still runs at the timeout. Once the
// exit code is known, the captured text holds all that the child wrote (readers wait up to 5 s).
std::optional<int> waitExit(childProcess& c, std::chrono::milliseconds timeout);
// SIGKILL to the child's process group, then reap.
void killChild(childProcess& c);

// PATH of the test process, HOME as given, and a fixed locale.
std::vector<std::string> minimalEnvironment(const std::string& home);
// Replaces every NAME=... entry, or appends one.
void setEnv(std::vector<std::string>& env, const std::string& name, const std::string& value);

}  // namespace fx::test
