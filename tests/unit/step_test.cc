#include "job/step.h"
#include "support/expect_ok.h"
#include "support/process_census.h"
#include "support/recording_plane.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/runtime/env.h"

namespace fx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether the process is gone: no such pid, or only a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The stand-in docker client: "kill NAME" is recorded in kills, and every command that stops and
// clears a container (kill, rm, container inspect) in cleanup; inspect finds the container once,
// then no more. A run records its arguments and environment (NUL-separated) and then runs its last
// argument with sh, as the container would.
const char* fakeDockerScript = R"(#!/bin/sh
rec='@REC@'
case "$1" in
kill|rm|container) echo "$@" >> "$rec/cleanup" ;;
esac
if [ "$1" = kill ]; then
  printf '%s\n' "$2" >> "$rec/kills"
  exit 0
fi
if [ "$1" = rm ]; then exit 0; fi
if [ "$1" = container ]; then
  [ -e "$rec/inspected" ] && { echo "Error: No such container" >&2; exit 1; }
  : > "$rec/inspected"
  exit 0
fi
printf '%s\0' "$@" > "$rec/argv"
env -0 > "$rec/env"
# A script file mounted for the container is read from its place on the host.
file=
for a; do
  case "$a" in *:/ferrolux-step.sh) file=${a%:/ferrolux-step.sh} ;; esac
done
for last; do :; done
if [ -n "$file" ]; then last=$(printf '%s' "$last" | sed "s#/ferrolux-step.sh#$file#"); fi
exec sh -c "$last"
)";

class StepTest : public ::testing::Test {
 protected:
  static inline fs::path root;
  static inline std::unique_ptr<test::tempDir> rootDir;
  static inline std::unique_ptr<test::scopedEnv> env;  // the suite's variables, set once

  static void SetUpTestSuite() {
    rootDir = std::make_unique<test::tempDir>("fx-step-test-");
    ASSERT_FALSE(rootDir->path.empty());
    root = rootDir->path;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "rec");
    fs::create_directories(root / "src");
    fs::create_directories(root / "empty");
    std::string script = fakeDockerScript;
    script.replace(script.find("@REC@"), 5, (root / "rec").string());
    std::ofstream(root / "bin" / "docker") << script;
    fs::permissions(root / "bin" / "docker", fs::perms::owner_all);

    // Set once, before any of this suite's threads run.
    std::string path = (root / "bin").string() + ":" + getEnv("PATH").value_or("/usr/bin:/bin");
    env = std::make_unique<test::scopedEnv>();
    env->set("PATH", path);
    env->set("CI", "false");
    env->set("FX_STEP_PROBE", "agent");
  }

  static void TearDownTestSuite() {
    env.reset();
    rootDir.reset();
  }

  void SetUp() override {
    for (auto& e : fs::directory_iterator(root / "rec")) fs::remove_all(e.path());
    for (auto& e : fs::directory_iterator(root / "src")) fs::remove_all(e.path());
    ls = newLogStream(server.cfg(), "tok", j, nullptr);
  }
  void TearDown() override {
    if (ls) ls->close();
    // Nothing a step started may be left behind, whatever the test saw.
    for (pid_t pid : started)
      if (!processGone(pid)) ::kill(pid, SIGKILL);
  }

  config cfg(const std::string& executor, duration timeout = 10s) {
    config c;
    c.executor = executor;
    c.stepTimeout = timeout;
    c.memory = "2g";
    c.cpus = "2";
    return c;
  }
  std::string src() const { return (root / "src").string(); }
  // A file of the source directory as the scripts name it: docker steps do not run in srcDir here.
  std::string at(const std::string& name) const { return "'" + (root / "src" / name).string() + "'"; }
  fs::path rec(const std::string& name) const { return root / "rec" / name; }
  std::vector<std::string> recordedArgv() { return splitOn(readFile(rec("argv")), '\0'); }
  std::vector<std::string> recordedEnv() { return splitOn(readFile(rec("env")), '\0'); }
  std::vector<std::string> kills() { return splitOn(readFile(rec("kills")), '\n'); }
  std::vector<std::string> cleanup() { return splitOn(readFile(rec("cleanup")), '\n'); }
  // Kill, forced removal, then inspect until the container is gone (the stand-in: the second time).
  static std::vector<std::string> cleanupOf(const std::string& name) {
    return {"kill " + name, "rm -f " + name, "container inspect --format {{.Id}} " + name,
            "container inspect --format {{.Id}} " + name};
  }
  std::string logText() {
    ls->close();
    ls.reset();
    return server.logText();
  }
  // A new log stream, and a control plane that has seen no chunk yet.
  void freshLog() {
    if (ls) ls->close();
    {
      std::lock_guard lk(server.mu);
      server.chunks.clear();
    }
    ls = newLogStream(server.cfg(), "tok", j, nullptr);
  }
  // The pid that a step wrote into the file name in its source directory.
  pid_t pidFrom(const std::string& name) {
    pid_t pid = 0;
    bool ok = waitFor([&] { return std::atoi(readFile(root / "src" / name).c_str()) > 0; }, 5000ms);
    if (ok) pid = std::atoi(readFile(root / "src" / name).c_str());
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  test::recordingPlane server;
  job j = [] {
    job x;
    x.buildId = "b7";
    x.image = "alpine:3";
    return x;
  }();
  std::unique_ptr<logStream> ls;
  std::vector<pid_t> started;
};

const std::vector<std::string> fixedHead = {"run",
                                            "--rm",
                                            "--name",
                                            "frv-b7-0",
                                            "-v",
                                            "/w/src:/workspace",
                                            "-w",
                                            "/workspace",
                                            "--memory",
                                            "2g",
                                            "--cpus",
                                            "2",
                                            "--pids-limit",
                                            "1024",
                                            "--security-opt",
                                            "no-new-privileges",
                                            "-e",
                                            "CI=true",
                                            "-e",
                                            "FERROLUX=true"};

TEST_F(StepTest, DockerArgumentsWithoutSecrets) {
  auto want = fixedHead;
  // The container's standard error joins its standard output before the script runs.
  for (auto s : {"alpine:3", "sh", "-c", "exec 2>&1; make test"}) want.push_back(s);
  auto got = dockerArgs(cfg("docker"), j, 0, "make test", "/w/src");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 24u);

  // The client gets exactly these, with the real source directory.
  ASSERT_OK(runStep({}, cfg("docker"), j, 0, "true", src(), *ls));
  auto argv = recordedArgv();
  EXPECT_EQ(argv, dockerArgs(cfg("docker"), j, 0, "true", src()));
  EXPECT_EQ(argv[5], src() + ":/workspace");
}

// An agent that is not root hands a root container a tree of its own user: the step's git takes
// /workspace as its own instead of refusing it, and nothing else of the command line moves.
TEST_F(StepTest, ATreeOfAnotherUserIsASafeDirectoryForTheStepsGit) {
  auto want = fixedHead;
  for (auto s : {"-e", "GIT_CONFIG_COUNT=1", "-e", "GIT_CONFIG_KEY_0=safe.directory", "-e",
                 "GIT_CONFIG_VALUE_0=/workspace", "alpine:3", "sh", "-c", "exec 2>&1; make test"})
    want.push_back(s);
  EXPECT_EQ(dockerArgs(cfg("docker"), j, 0, "make test", "/w/src", true), want);
  auto file = dockerScriptFileArgs(cfg("docker"), j, 0, "/w/step-0.sh", "/w/src", true);
  EXPECT_NE(std::find(file.begin(), file.end(), "GIT_CONFIG_VALUE_0=/workspace"), file.end());
}

TEST_F(StepTest, ARelativeSourceDirectoryIsMountedByItsAbsolutePath) {
  // docker would read a relative mount source as the name of a volume.
  std::string rel = fs::relative(root / "src", fs::current_path()).string();
  ASSERT_NE(rel.front(), '/');
  ASSERT_OK(runStep({}, cfg("docker"), j, 0, "true", rel, *ls));
  EXPECT_EQ(recordedArgv()[5], fs::canonical(root / "src").string() + ":/workspace");
}

// The container that gives the steps' files back to the agent: the job's image with chown as its
// entrypoint, the tree mounted as the steps mount it, no network.
TEST_F(StepTest, WorkspaceOwnerCommandMountsTheTreeAsTheSteps) {
  processSpec spec = workspaceOwnerCommand(j, "/w/src", "1000:1001");
  EXPECT_EQ(spec.program, "docker");
  EXPECT_EQ(spec.args,
            (std::vector<std::string>{"run", "--rm", "--name", "frv-b7-owner", "--network", "none", "--security-opt",
                                      "no-new-privileges", "-v", "/w/src:/workspace", "--entrypoint", "chown",
                                      "alpine:3", "-R", "1000:1001", "/workspace"}));
  // A source that "-v" cannot carry takes the steps' --mount form.
  for (std::string dir : {"/w/src", "/w/a:b/src"}) {
    auto steps = dockerArgs(cfg("docker"), j, 0, "true", dir);
    auto owner = workspaceOwnerCommand(j, dir, "1:2").args;
    EXPECT_EQ(std::vector<std::string>(owner.begin() + 8, owner.begin() + 10),
              std::vector<std::string>(steps.begin() + 4, steps.begin() + 6))
        << dir;
  }

  // Through the client: the absolute source, the output kept out of the log; the stand-in runs the
  // last argument as a script, which fails here.
  std::string rel = fs::relative(root / "src", fs::current_path()).string();
  error e = reclaimWorkspace(j, rel, "1000:1001");
  EXPECT_EQ(test::textOf(e).rfind("exit status ", 0), 0u) << test::textOf(e);
  auto argv = recordedArgv();
  ASSERT_EQ(argv.size(), 16u);
  EXPECT_EQ(argv[9], fs::canonical(root / "src").string() + ":/workspace");
  EXPECT_EQ(argv[12], "alpine:3");
  EXPECT_EQ(logText(), "");

  // An image that would be an option of docker run starts nothing.
  fs::remove(rec("argv"));
  job bad = j;
  bad.image = "--privileged";
  EXPECT_EQ(test::textOf(reclaimWorkspace(bad, src(), "1:2")), "unsafe image name \"--privileged\"");
  EXPECT_FALSE(fs::exists(rec("argv")));
}

TEST_F(StepTest, DockerSecretsAreNamedOnTheCommandLineAndValuedInTheEnvironment) {
  j.secrets = {{"A", "alpha-value"}, {"B", "beta-value"}};
  ASSERT_OK(runStep({}, cfg("docker"), j, 0, "true", src(), *ls));
  auto argv = recordedArgv();
  ASSERT_EQ(argv.size(), 28u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 20), [&] {
    auto h = fixedHead;
    h[5] = src() + ":/workspace";
    return h;
  }());
  std::vector<std::string> secretPart(argv.begin() + 20, argv.begin() + 24);
  EXPECT_TRUE((secretPart == std::vector<std::string>{"-e", "A", "-e", "B"}) ||
              (secretPart == std::vector<std::string>{"-e", "B", "-e", "A"}));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 24, argv.end()),
            (std::vector<std::string>{"alpine:3", "sh", "-c", "exec 2>&1; true"}));
  for (auto& a : argv) EXPECT_EQ(a.find("-value"), std::string::npos) << a;

  auto env = recordedEnv();
  for (auto want : {"A=alpha-value", "B=beta-value", "CI=true", "FERROLUX=true"})
    EXPECT_EQ(std::count(env.begin(), env.end(), want), 1) << want;
}

TEST_F(StepTest, ContainerNamesCountFromZero) {
  EXPECT_EQ(containerName("b7", 0), "frv-b7-0");
  EXPECT_EQ(containerName("b7", 2), "frv-b7-2");
  EXPECT_EQ(dockerArgs(cfg("docker"), j, 2, "x", "/s")[3], "frv-b7-2");
  ASSERT_OK(runStep({}, cfg("docker"), j, 2, "true", src(), *ls));
  EXPECT_EQ(recordedArgv()[3], "frv-b7-2");
}

TEST_F(StepTest, ShellCommandRunsTheScriptInTheSourceDirectory) {
  processSpec spec = shellCommand("echo hi", "/w/src");
  EXPECT_EQ(spec.program, "sh");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ(spec.dir, "/w/src");

  j.secrets = {{"S", "secret-value"}, {"FX_STEP_PROBE", "from-secret"}};
  ASSERT_OK(runStep({}, cfg("shell"), j, 0, "pwd > pwd; env -0 > env", src(), *ls));
  EXPECT_EQ(fs::canonical(trimSpace(readFile(root / "src" / "pwd"))), fs::canonical(src()));
  auto env = splitOn(readFile(root / "src" / "env"), '\0');
  auto has = [&](const std::string& e) { return std::count(env.begin(), env.end(), e); };
  EXPECT_EQ(has("CI=true"), 1);  // over the agent's CI=false
  EXPECT_EQ(has("CI=false"), 0);
  EXPECT_EQ(has("FERROLUX=true"), 1);
  EXPECT_EQ(has("S=secret-value"), 1);
  EXPECT_EQ(has("FX_STEP_PROBE=from-secret"), 1);  // over the agent's own value
  EXPECT_EQ(has("FX_STEP_PROBE=agent"), 0);
  EXPECT_EQ(has("PATH=" + *getEnv("PATH")), 1);  // the rest of the agent's environment
  EXPECT_FALSE(fs::exists(rec("argv")));         // no docker involved
}

TEST_F(StepTest, EnvironmentAppendsFixedEntriesAndSecretsLastWins) {
  j.secrets = {{"path", "C:\\tools"}, {"TOKEN", "t0k"}};
  auto env = stepEnvironment({"Path=C:\\Windows", "CI=false", "HOME=/h"}, j);
  EXPECT_EQ(env, (std::vector<std::string>{"Path=C:\\Windows", "CI=false", "HOME=/h", "CI=true", "FERROLUX=true",
                                           "TOKEN=t0k", "path=C:\\tools"}));
  // Resolved as a Windows host does: names without regard to case, last one wins.
  EXPECT_EQ(dedupEnv(env, true),
            (std::vector<std::string>{"HOME=/h", "CI=true", "FERROLUX=true", "TOKEN=t0k", "path=C:\\tools"}));
}

TEST_F(StepTest, ExitCodesDecideTheResult) {
  struct tc {
    std::string executor, script, want;
  };
  for (const tc& c : std::vector<tc>{{"shell", "exit 2", "exit status 2"},
                                     {"docker", "exit 3", "exit status 3"},
                                     {"shell", "echo oops >&2; exit 0", ""},
                                     {"docker", "echo oops >&2", ""}}) {
    error e = runStep({}, cfg(c.executor), j, 0, c.script, src(), *ls);
    EXPECT_EQ(bool(e), !c.want.empty()) << c.script;
    EXPECT_EQ(test::textOf(e), c.want) << c.script;
  }
}

TEST_F(StepTest, BothStreamsReachTheLogInTheirOwnOrder) {
  std::string script = "for i in 1 2 3; do echo out$i; echo err$i >&2; done";
  ASSERT_OK(runStep({}, cfg("shell"), j, 0, script, src(), *ls));
  std::string log = logText();
  for (auto stream : {"out", "err"}) {
    size_t last = 0;
    for (int i = 1; i <= 3; i++) {
      size_t at = log.find(std::string(stream) + std::to_string(i) + "\n");
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_GE(at, last);
      last = at;
    }
  }
}

TEST_F(StepTest, DeadlineEndsTheTreeAndKillsTheContainer) {
  auto start = std::chrono::steady_clock::now();
  std::string script = "sleep 100 & echo $! > " + at("bg") + "; sleep 100";
  error e = runStep({}, cfg("docker", 1500ms), j, 1, script, src(), *ls);
  EXPECT_EQ(test::textOf(e), "timed out after 1.5s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(kills(), (std::vector<std::string>{"frv-b7-1"}));
  EXPECT_EQ(cleanup(), cleanupOf("frv-b7-1"));
  pid_t bg = pidFrom("bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(waitFor([&] { return processGone(bg); }, 5000ms));
}

TEST_F(StepTest, DeadlineWithTheShellSendsNoKill) {
  error e = runStep({}, cfg("shell", 1s), j, 0, "sleep 100 & echo $! > bg; sleep 100", src(), *ls);
  EXPECT_EQ(test::textOf(e), "timed out after 1s");
  EXPECT_FALSE(fs::exists(rec("cleanup")));
  pid_t bg = pidFrom("bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(waitFor([&] { return processGone(bg); }, 5000ms));
}

TEST_F(StepTest, NoTimeLeftFailsBeforeStarting) {
  for (duration d : {duration(0), duration(-1s)}) {
    for (auto executor : {"docker", "shell"}) {
      error e = runStep({}, cfg(executor, d), j, 0, "touch " + at("ran"), src(), *ls);
      EXPECT_EQ(test::textOf(e), "context deadline exceeded") << executor;
    }
  }
  EXPECT_FALSE(fs::exists(rec("argv")));
  EXPECT_FALSE(fs::exists(rec("cleanup")));
  EXPECT_FALSE(fs::exists(root / "src" / "ran"));
}

TEST_F(StepTest, CancelledBeforeStartRunsNothing) {
  cancelPair job = withCancel(backgroundContext());
  job.cancel();
  for (auto executor : {"docker", "shell"}) {
    error e = runStep({nullptr, job.ctx}, cfg(executor), j, 0, "touch " + at("ran"), src(), *ls);
    EXPECT_EQ(test::textOf(e), "context canceled") << executor;
  }
  EXPECT_FALSE(fs::exists(rec("argv")));
  EXPECT_FALSE(fs::exists(rec("cleanup")));
  EXPECT_FALSE(fs::exists(root / "src" / "ran"));
}

TEST_F(StepTest, CancelWhileRunningEndsTheTreeAndKillsTheContainer) {
  for (auto executor : {"docker", "shell"}) {
    SCOPED_TRACE(executor);
    fs::remove(rec("kills"));
    fs::remove(rec("cleanup"));
    fs::remove(rec("inspected"));
    fs::remove(root / "src" / "bg");
    cancelPair job = withCancel(backgroundContext());
    std::thread canceller([&] {
      waitFor([&] { return fs::exists(root / "src" / "bg"); }, 5000ms);
      job.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    std::string script = "sleep 100 & echo $! > " + at("bg.tmp") + "; mv " + at("bg.tmp") + " " + at("bg") +
                         "; sleep 100";
    error e = runStep({nullptr, job.ctx}, cfg(executor), j, 0, script, src(), *ls);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The process's own result: on this host a killed process reads as its signal.
    EXPECT_TRUE(e);
    EXPECT_EQ(test::textOf(e).find("timed out"), std::string::npos) << test::textOf(e);
    if (std::string(executor) == "docker") {
      EXPECT_EQ(kills(), (std::vector<std::string>{"frv-b7-0"}));
      EXPECT_EQ(cleanup(), cleanupOf("frv-b7-0"));
    } else {
      EXPECT_FALSE(fs::exists(rec("cleanup")));
    }
    pid_t bg = pidFrom("bg");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(waitFor([&] { return processGone(bg); }, 5000ms));
  }
}

// The agent's stop ends a docker step as a cancellation does, but leaves out the wait until the
// container's name is free again: no later step will use it.
TEST_F(StepTest, AStopKillsTheContainerWithoutWaitingForItsName) {
  const stopHandle stop = newStopSource();
  cancelPair job = withCancel(stopContext(stop));
  std::thread stopper([&] {
    waitFor([&] { return fs::exists(root / "src" / "up"); }, 5000ms);
    triggerStop(stop, "SIGTERM");
  });
  error e = runStep({stop, job.ctx}, cfg("docker"), j, 0, "touch " + at("up") + "; sleep 100", src(), *ls);
  stopper.join();
  job.cancel();
  EXPECT_TRUE(e);
  EXPECT_EQ(test::textOf(e).find("timed out"), std::string::npos) << test::textOf(e);
  EXPECT_EQ(kills(), (std::vector<std::string>{"frv-b7-0"}));
  EXPECT_EQ(cleanup(), (std::vector<std::string>{"kill frv-b7-0", "rm -f frv-b7-0"}));
}

TEST_F(StepTest, BackgroundChildHoldingTheOutputIsCutOffAfterTheGrace) {
  stepOptions opt;
  opt.outputGrace = 300ms;
  auto start = std::chrono::steady_clock::now();
  error e = runStepWith({}, cfg("shell"), j, 0, "sleep 100 & echo $! > bg; echo finished", src(), *ls, opt);
  EXPECT_OK(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_GT(pidFrom("bg"), 0);
  EXPECT_NE(logText().find("finished\n"), std::string::npos);
}

// The step's own output is logged whole also when the reader lags behind at the grace's end (here:
// no grace at all, and more output than the pipe holds): only what comes after the grace goes unread.
TEST_F(StepTest, WhatTheStepWroteIsLoggedWhenTheGraceEndsBeforeTheReaderIsThrough) {
  stepOptions opt;
  opt.outputGrace = std::chrono::milliseconds(0);
  error e = runStepWith({}, cfg("shell"), j, 0,
                        "sleep 100 & echo $! > bg; head -c 300000 /dev/zero | tr '\\0' a | fold -w 99; echo; echo "
                        "finished",
                        src(), *ls, opt);
  EXPECT_OK(e);
  const std::string want = [] {
    std::string t;
    for (int i = 0; i < 3030; i++) t += std::string(99, 'a') + "\n";
    t += std::string(300000 - 3030 * 99, 'a') + "\nfinished\n";
    return t;
  }();
  const std::string got = logText();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the log ends with: " << got.substr(got.size() > 200 ? got.size() - 200 : 0);
  pid_t bg = pidFrom("bg");
  ASSERT_GT(bg, 0);
  ::kill(bg, SIGKILL);
}

// Needs terminateProcess to reach the process group after its leader has been reaped; until the
// process layer does that, the child is only cut off from the log, not ended.
TEST_F(StepTest, BackgroundChildHoldingTheOutputEndsAfterTheGrace) {
  stepOptions opt;
  opt.outputGrace = 300ms;
  error e = runStepWith({}, cfg("shell"), j, 0, "sleep 100 & echo $! > bg; echo finished", src(), *ls, opt);
  EXPECT_OK(e);
  pid_t bg = pidFrom("bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(waitFor([&] { return processGone(bg); }, 5000ms));
}

// Inside a job's process scope a step's background child outlives the step, also when it still held
// the output pipes, and ends when the scope closes; the step itself is not held by those pipes.
TEST_F(StepTest, BackgroundChildrenLiveUntilTheScopeCloses) {
  processScopePtr scope = openProcessScope();
  EXPECT_OK(
      runStepWith({}, cfg("shell"), j, 0,
                  "sleep 100 </dev/null >/dev/null 2>&1 & echo $! > quiet; sleep 100 & echo $! > loud; echo finished",
                  src(), *ls, stepOptions{}));
  pid_t quiet = pidFrom("quiet"), loud = pidFrom("loud");
  ASSERT_GT(quiet, 0);
  ASSERT_GT(loud, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(processGone(quiet));
  EXPECT_FALSE(processGone(loud));
  // A later step of the same job sees them.
  EXPECT_OK(
      runStepWith({}, cfg("shell"), j, 1, "kill -0 $(cat quiet) && kill -0 $(cat loud)", src(), *ls, stepOptions{}));
  scope.reset();
  EXPECT_TRUE(waitFor([&] { return processGone(quiet) && processGone(loud); }, 5000ms));
  EXPECT_NE(logText().find("finished\n"), std::string::npos);
}

// The process's standard output and standard error are one stream: the log holds the lines in the
// order they were written, with either executor (the docker client's container joins them itself).
TEST_F(StepTest, BothStreamsArriveInTheOrderTheyWereWritten) {
  std::string alternating = "i=0; while [ $i -lt 300 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done";
  std::string wantAlternating;
  for (int i = 0; i < 300; i++) wantAlternating += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  struct tc {
    std::string name, script, want;
  };
  const std::vector<tc> cases = {
      {"set -x", "set -x; echo one; echo two >&2; echo three",
       "+ echo one\none\n+ echo two\ntwo\n+ echo three\nthree\n"},
      {"alternating streams", alternating, wantAlternating},
  };
  for (const auto& c : cases) {
    for (auto executor : {"shell", "docker"}) {
      SCOPED_TRACE(c.name + " with " + executor);
      freshLog();
      ASSERT_OK(runStep({}, cfg(executor), j, 0, c.script, src(), *ls));
      EXPECT_EQ(logText(), c.want);
    }
  }
}

// A line longer than the log keeps is cut there with a marker that gives its whole length; the rest
// of it is dropped and the lines after it are logged as usual.
TEST_F(StepTest, ALongLineIsCutWithAMarkerAndTheLinesAfterItFollow) {
  const std::string script =
      "head -c 1100000 /dev/zero | tr '\\0' a; echo; echo after one; "
      "head -c 3000000 /dev/zero | tr '\\0' b; echo; echo after two >&2; echo end";
  const std::string want = std::string(1048575, 'a') +
                           "\n[Ferrolux] line of 1100000 bytes cut at 1048575\nafter one\n" +
                           std::string(1048575, 'b') +
                           "\n[Ferrolux] line of 3000000 bytes cut at 1048575\nafter two\nend\n";
  for (auto executor : {"shell", "docker"}) {
    SCOPED_TRACE(executor);
    freshLog();
    ASSERT_OK(runStep({}, cfg(executor), j, 0, script, src(), *ls));
    std::string log = logText();
    EXPECT_EQ(log.size(), want.size());
    EXPECT_TRUE(log == want) << log.substr(1048570, 200);
  }
}

// What a background child writes to the step's output once the step has ended and the grace has
// passed is read and thrown away until the job's scope closes: a writer of 20000 lines (far more
// than a pipe holds) finishes, and a later step that waits for it passes.
TEST_F(StepTest, ABackgroundWriterNeverBlocksOnTheStepsOutput) {
  stepOptions opt;
  opt.outputGrace = 300ms;
  processScopePtr scope = openProcessScope();
  EXPECT_OK(runStepWith({}, cfg("shell"), j, 0,
                        "(sleep 0.5; i=0; while [ $i -lt 20000 ]; do echo \"background line $i\"; i=$((i+1)); done; "
                        "echo > written) & echo started",
                        src(), *ls, opt));
  EXPECT_OK(runStepWith({}, cfg("shell", 30s), j, 1,
                        "while [ ! -e written ]; do sleep 0.05; done; echo the writer finished", src(), *ls, opt));
  scope.reset();
  std::string log = logText();
  EXPECT_NE(log.find("started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("the writer finished\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("background line 19999"), std::string::npos);
}

// A script that the host cannot take on its command line (200 KiB, over Linux's 128 KiB for one
// argument) is written to a file of the work directory and run from there by the same shell, with
// the step's environment and its exit status; an ordinary script keeps its command line.
TEST_F(StepTest, AScriptOverTheArgumentLimitRunsFromAFile) {
  std::string script = "echo \"probe=$FX_STEP_PROBE ci=$CI\"; echo to-stderr >&2\n";
  while (script.size() < 200 * 1024) script += "# padding padding padding padding padding padding padding padding\n";
  script += "echo last line; exit 7\n";
  for (auto executor : {"shell", "docker"}) {
    SCOPED_TRACE(executor);
    fs::remove(root / "step-2.sh");
    freshLog();
    error e = runStep({}, cfg(executor), j, 2, script, src(), *ls);
    EXPECT_EQ(test::textOf(e), "exit status 7");
    EXPECT_EQ(logText(), "probe=agent ci=true\nto-stderr\nlast line\n");
    EXPECT_EQ(readFile(root / "step-2.sh"), script);
    if (std::string(executor) == "docker") {
      auto argv = recordedArgv();
      ASSERT_GE(argv.size(), 8u);
      EXPECT_EQ(argv[4], "-v");
      EXPECT_EQ(argv[5], src() + ":/workspace");
      EXPECT_EQ(argv[6], "-v");
      EXPECT_EQ(argv[7], (root / "step-2.sh").string() + ":/ferrolux-step.sh");
      EXPECT_EQ(argv.back(), "exec 2>&1; . /ferrolux-step.sh");
    }
  }
  // Just under the limit: on the command line, no file.
  fs::remove(root / "step-3.sh");
  freshLog();
  std::string fits = "echo fits #" + std::string(100 * 1024, 'x');
  EXPECT_OK(runStep({}, cfg("docker"), j, 3, fits, src(), *ls));
  EXPECT_EQ(recordedArgv().back(), "exec 2>&1; " + fits);
  EXPECT_FALSE(fs::exists(root / "step-3.sh"));
}

// Steps that exit with 0, with 3 and by a signal keep their exact results while the agent's reaper
// takes adopted orphans by the thousand (a walker in the background of the test process).
TEST_F(StepTest, ExitStatusesStayExactWhileOrphansAreReaped) {
  test::inOwnProcess([&] {
    ASSERT_TRUE(adoptOrphans());
    const std::string done = (root / "walked").string();
    processSpec walker = shellCommand("'" + test::walkerProgram() + "' -d '" + done +
                                          "' 3 </dev/null >/dev/null 2>&1 &",
                                      src());
    ASSERT_OK(runProcess(walker, captureMode::discard).err);
    struct tc {
      std::string script, want;
    };
    const std::vector<tc> cases = {{"echo fine", ""},
                                   {"exit 3", "exit status 3"},
                                   {"kill -TERM $$", "signal: terminated"}};
    int rounds = 0;
    while (!fs::exists(done)) {
      rounds++;
      for (const tc& c : cases)
        for (auto executor : {"shell", "docker"})
          EXPECT_EQ(test::textOf(runStep({}, cfg(executor), j, 0, c.script, src(), *ls)), c.want)
              << c.script << " with " << executor;
    }
    EXPECT_GT(rounds, 0);
  });
}

TEST_F(StepTest, ImageThatLooksLikeAnOptionIsRefused) {
  j.image = "-x";
  error e = runStep({}, cfg("docker"), j, 0, "touch " + at("ran"), src(), *ls);
  EXPECT_EQ(test::textOf(e), "unsafe image name \"-x\"");
  EXPECT_FALSE(fs::exists(rec("argv")));
  EXPECT_FALSE(fs::exists(rec("cleanup")));
  EXPECT_FALSE(fs::exists(root / "src" / "ran"));
}

// A secret is a variable of the host's docker client: names that steer the host's loader, program
// lookup, the client, ssh, a credential helper or an interpreter are refused, in any letter case,
// before anything starts; the shell executor, whose steps are host code anyway, takes them all.
TEST_F(StepTest, SecretNamesThatSteerTheHostsDockerClientAreRefused) {
  struct row {
    std::string name;
    std::string why;  // "" for a name that passes
  };
  const std::string loader = "the host's dynamic loader reads that name";
  const std::string client = "the host's docker client reads that name";
  const std::vector<row> table = {
      {"LD_PRELOAD", loader},
      {"ld_library_path", loader},
      {"LD_AUDIT", loader},
      {"GCONV_PATH", loader},
      {"OPENSSL_CONF", loader},
      {"PATH", "it decides which programs run on the host"},
      {"Path", "it decides which programs run on the host"},
      {"DOCKER_HOST", client},
      {"DOCKER_CONFIG", client},
      {"DOCKER_CONTEXT", client},
      {"docker_tls_verify", client},
      {"HOME", client},
      {"XDG_CONFIG_HOME", client},
      {"HTTPS_PROXY", client},
      {"http_proxy", client},
      {"no_proxy", client},
      {"ALL_PROXY", client},
      {"GODEBUG", client},
      {"SSL_CERT_FILE", client},
      {"SSH_AUTH_SOCK", "ssh, which the host's docker client can run, reads that name"},
      {"KRB5CCNAME", "ssh, which the host's docker client can run, reads that name"},
      {"CLOUDSDK_PYTHON", "a credential helper of the host's docker client reads that name"},
      {"BASH_ENV", "a shell or interpreter on the host reads that name"},
      {"BASH_FUNC_docker%%", "a shell or interpreter on the host reads that name"},
      // Names that steer nothing on the host pass, those of the agent's own uses included.
      {"GIT_TOKEN", ""},
      {"SSH_PRIVATE_KEY", ""},
      {"AWS_ACCESS_KEY_ID", ""},
      {"NPM_TOKEN", ""},
      {"NODE_AUTH_TOKEN", ""},
      {"HOMEBREW_TOKEN", ""},
      {"PATH_PREFIX", ""},
      {"MY_LD_PRELOAD", ""},
      {"DOCKERHUB_PASSWORD", ""},
  };
  for (const auto& r : table) {
    EXPECT_EQ(std::string(refusedDockerSecretName(r.name)), r.why) << r.name;
    job hostile = j;
    hostile.secrets = {{"FINE", "value"}, {r.name, "/tmp/x"}};
    fs::remove(rec("argv"));
    error e = runStep({}, cfg("docker"), hostile, 0, "true", src(), *ls);
    if (r.why.empty()) {
      EXPECT_OK(e) << r.name << ": " << test::textOf(e);
      EXPECT_TRUE(fs::exists(rec("argv"))) << r.name;
    } else {
      EXPECT_EQ(test::textOf(e),
                "secret \"" + r.name + "\" cannot be passed to a docker step: " + r.why + " (rename the secret)");
      EXPECT_FALSE(fs::exists(rec("argv"))) << r.name << ": the docker client was started";
    }
  }
  // Names no environment can hold, and values it cannot carry whole.
  for (const auto& [secrets, want] : std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{{"", "v"}}, "secret \"\" cannot be passed to a docker step: not a name an environment variable can have"},
           {{{"A=B", "v"}},
            "secret \"A=B\" cannot be passed to a docker step: not a name an environment variable can have"},
           {{{"NUL", std::string("be\0fore", 7)}},
            "secret \"NUL\" cannot be passed to a docker step: its value holds a NUL byte"},
       }) {
    job hostile = j;
    hostile.secrets = secrets;
    EXPECT_EQ(test::textOf(runStep({}, cfg("docker"), hostile, 0, "true", src(), *ls)), want);
  }
  // The shell executor's steps are host code: it refuses none of these.
  job shellJob = j;
  shellJob.secrets = {{"HOME", (root / "src").string()}, {"DOCKER_HOST", "ssh://x"}};
  EXPECT_OK(runStep({}, cfg("shell"), shellJob, 0, "true", src(), *ls));
}

TEST_F(StepTest, MissingDockerClient) {
  // No other thread of this suite reads the environment while no step runs.
  error e;
  {
    test::scopedEnv noDocker("PATH", (root / "empty").string());
    e = runStep({}, cfg("docker"), j, 0, "true", src(), *ls);
  }
  EXPECT_EQ(test::textOf(e), "exec: \"docker\": executable file not found in $PATH");
}

}  // namespace
}  // namespace fx
