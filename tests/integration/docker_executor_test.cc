// The docker executor against a real Docker engine: the private daemon that
// tests/docker/dockerd-fixture.sh starts (scripts/ci-docker.sh runs these tests with it), reached
// through DOCKER_HOST, and the busybox image it imported. Real jobs go through the real agent binary
// and the local control plane; the jobs clone a local file:// repository.
//
// Without DOCKER_HOST every test here is skipped.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "devplane/devplane.h"
#include "job/step.h"
#include "plane/settings.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/job_fixtures.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (auto piece : split(s, sep)) out.emplace_back(piece);
  return out;
}

std::string dockerHost() { return ::fx::env("DOCKER_HOST", ""); }
std::string testImage() { return ::fx::env("FERROLUX_TEST_DOCKER_IMAGE", "ferrolux-test-busybox:latest"); }

#define REQUIRE_DOCKER_ENGINE()                                                                         \
  do {                                                                                                  \
    if (dockerHost().empty())                                                                           \
      GTEST_SKIP() << "no Docker engine for these tests: DOCKER_HOST is not set (scripts/ci-docker.sh " \
                      "starts the private engine of tests/docker/dockerd-fixture.sh and sets it)";      \
  } while (0)

// Runs a command to its end within a minute; the combined output, trimmed.
struct commandResult {
  error err;
  std::string output;
};
commandResult run(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  processSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  cancelPair c = withTimeout(backgroundContext(), limit);
  spec.ctx = c.ctx;
  result<processOutput> r = runProcess(spec, captureMode::combined);
  c.cancel();
  return {r.err, std::string(trimSpace(r.value.output))};
}
commandResult docker(std::vector<std::string> args) { return run("docker", std::move(args)); }

// Build ids of this test process: unique on an engine that other runs may share.
std::string buildIdFor(const std::string& what) {
  static const std::string prefix = [] {
    std::random_device rd;
    char buf[32];
    std::snprintf(buf, sizeof buf, "dkt%d%03x", static_cast<int>(::getpid()), static_cast<unsigned>(rd() & 0xfff));
    return std::string(buf);
  }();
  return prefix + "-" + what;
}

// The containers whose names begin with "frv-<buildId>", running or not.
std::vector<std::string> containersOf(const std::string& buildId) {
  commandResult r = docker({"ps", "-a", "--filter", "name=frv-" + buildId, "--format", "{{.Names}}"});
  EXPECT_OK(r.err) << test::textOf(r.err) << ": " << r.output;
  std::vector<std::string> names;
  for (auto& n : splitOn(r.output, '\n'))
    if (!n.empty()) names.push_back(n);
  return names;
}

// The engine's clock as Unix seconds, with a fraction; for docker events --since/--until.
std::string engineNow() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03d", static_cast<long long>(ms / 1000), static_cast<int>(ms % 1000));
  return std::string(buf);
}

// The names of the containers created between since and until.
std::vector<std::string> containersCreated(const std::string& since, const std::string& until) {
  commandResult r = docker({"events", "--since", since, "--until", until, "--filter", "type=container", "--filter",
                            "event=create", "--format", "{{.Actor.Attributes.name}}"});
  EXPECT_OK(r.err) << test::textOf(r.err) << ": " << r.output;
  std::vector<std::string> names;
  for (auto& n : splitOn(r.output, '\n'))
    if (!n.empty()) names.push_back(n);
  return names;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitForFile(const fs::path& p, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The command lines of every process on the host, NUL-separated as the kernel keeps them.
std::vector<std::pair<int, std::string>> hostCommandLines() {
  std::vector<std::pair<int, std::string>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    out.emplace_back(static_cast<int>(pid), readAll(fs::path("/proc") / e->d_name / "cmdline"));
  }
  ::closedir(d);
  return out;
}

// A repository with one committed file, served over file://.
struct repoFixture {
  std::string url;
  std::string sha;
};
repoFixture makeRepo(const tempDir& dir) {
  const std::string bare = dir.str() + "/repo.git", work = dir.str() + "/work";
  const std::vector<std::string> ident = {"-c", "user.name=t", "-c", "user.email=t@localhost"};
  EXPECT_OK(run("git", {"init", "-q", "--bare", "-b", "main", bare}).err);
  EXPECT_OK(run("git", {"init", "-q", "-b", "main", work}).err);
  std::ofstream(work + "/hello.txt") << "hello from the repository\n";
  EXPECT_OK(run("git", {"-C", work, "add", "hello.txt"}).err);
  std::vector<std::string> commit = {"-C", work};
  commit.insert(commit.end(), ident.begin(), ident.end());
  commit.insert(commit.end(), {"commit", "-qm", "one"});
  EXPECT_OK(run("git", commit).err);
  EXPECT_OK(run("git", {"-C", work, "push", "-q", bare, "main"}).err);
  return {"file://" + bare, run("git", {"-C", work, "rev-parse", "HEAD"}).output};
}

// The local control plane with the given jobs and the real agent with the docker executor.
struct dockerAgent {
  tempDir dir;
  repoFixture repo;
  devPlaneHandle plane;
  std::vector<std::string> env;
  std::unique_ptr<childProcess> agent;

  dockerAgent() : repo(makeRepo(dir)) {}

  json jobFor(const std::string& buildId, std::vector<step> steps,
              std::map<std::string, std::string> secrets = {}) const {
    static int number = 0;
    job j = shellJob(buildId, std::move(steps), repo.url);
    j.buildNumber = ++number;
    j.pipelineName = "docker-it";
    j.commitSha = repo.sha;
    j.image = testImage();
    j.secrets = std::move(secrets);
    return claimJson(j);
  }
  std::string stateDir() const { return dir.str() + "/state"; }
  std::string srcDir(const std::string& buildId) const { return stateDir() + "/work/" + buildId + "/src"; }

  void start(std::vector<json> jobs, std::vector<std::string> extraArgs = {},
             std::function<void(devPlaneOptions&)> tune = nullptr) {
    devPlaneOptions opts;
    opts.registrationToken = "reg-docker";
    opts.jobs = std::move(jobs);
    if (tune) tune(opts);
    plane = startDevPlane(std::move(opts));
    ASSERT_TRUE(plane);
    env = minimalEnvironment(dir.str());
    setEnv(env, "DOCKER_HOST", dockerHost());
    // Only the step's own variables may reach the container, not the agent's.
    setEnv(env, "FX_AGENT_ONLY", "agent-variable");
    std::vector<std::string> args = {"-url",      baseUrl(*plane), "-state-dir",
                                     stateDir(),  "-executor",     "docker",
                                     "-name",     "docker-agent",  "-registration-token",
                                     "reg-docker"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    agent = startAgent(args, env);
    ASSERT_TRUE(agent);
  }

  // The complete messages of buildId once count have arrived.
  std::vector<json> waitCompletions(const std::string& buildId, size_t count, std::chrono::seconds timeout = 120s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto c = completions(*plane, buildId);
      if (c.size() >= count) return c;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no complete message for " << buildId << "; agent log:\n" << logText(*agent);
    return completions(*plane, buildId);
  }
};

class DockerExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DOCKER_ENGINE();
    commandResult img = docker({"image", "inspect", "--format", "{{.Id}}", testImage()});
    ASSERT_OK(img.err) << "the engine at " << dockerHost() << " has no image " << testImage()
                       << " (tests/docker/dockerd-fixture.sh imports it): " << img.output;
  }
};

TEST_F(DockerExecutorTest, StepsRunInTheWorkspaceWithTheirVariablesAndLimits) {
  dockerAgent a;
  const std::string id = buildIdFor("env");
  const std::string valueA = "alpha-value-7f3e", valueB = "beta-value-91c2";
  // Step 1 records what it sees into the workspace, then waits for the test to look at the host's
  // processes while it runs.
  const std::string inspect =
      "echo \"pwd=$(pwd)\"; cat hello.txt; echo \"ci=$CI ferrolux=$FERROLUX\"\n"
      "env > /workspace/env.out\n"
      "for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < $f; echo; done > /workspace/cmdlines.out\n"
      "if [ -f /sys/fs/cgroup/cgroup.controllers ]; then\n"
      "  echo \"memory=$(cat /sys/fs/cgroup/memory.max)\"; echo \"cpu=$(cat /sys/fs/cgroup/cpu.max)\"\n"
      "  echo \"pids=$(cat /sys/fs/cgroup/pids.max)\"\n"
      "else\n"
      "  echo \"memory=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes)\"\n"
      "  echo \"cpu=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us) $(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)\"\n"
      "  echo \"pids=$(cat /sys/fs/cgroup/pids/pids.max)\"\n"
      "fi\n"
      "grep NoNewPrivs /proc/self/status\n"
      "touch /workspace/ready\n"
      "i=0; while [ ! -f /workspace/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
  const std::string since = engineNow();
  a.start({a.jobFor(id, {{"inspect", inspect}, {"second", "echo second step"}},
                    {{"FX_SECRET_A", valueA}, {"FX_SECRET_B", valueB}})},
          {"-memory", "96m", "-cpus", "0.5"});
  ASSERT_TRUE(waitForLogLine(*a.agent, "online as \"docker-agent\", executor=docker", 60s)) << logText(*a.agent);

  const fs::path src = a.srcDir(id);
  ASSERT_TRUE(waitForFile(src / "ready", 90s)) << logText(*a.agent);

  // While the step runs: the secrets' values are on no command line of the host; the docker client
  // names them.
  bool sawClient = false;
  for (auto& [pid, cmd] : hostCommandLines()) {
    EXPECT_EQ(cmd.find(valueA), std::string::npos) << "pid " << pid;
    EXPECT_EQ(cmd.find(valueB), std::string::npos) << "pid " << pid;
    auto argv = splitOn(cmd, '\0');
    auto name = std::find(argv.begin(), argv.end(), "frv-" + id + "-0");
    if (argv.size() > 1 && argv[1] == "run" && name != argv.end() && name != argv.begin() && name[-1] == "--name") {
      sawClient = true;
      EXPECT_NE(std::find(argv.begin(), argv.end(), "FX_SECRET_A"), argv.end());
      EXPECT_NE(std::find(argv.begin(), argv.end(), "FX_SECRET_B"), argv.end());
    }
  }
  EXPECT_TRUE(sawClient) << "no docker client for frv-" << id << "-0 among the host's processes";
  const std::string cmdlines = readAll(src / "cmdlines.out");
  EXPECT_NE(cmdlines.find("sh -c"), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find(valueA), std::string::npos) << cmdlines;
  EXPECT_EQ(cmdlines.find(valueB), std::string::npos) << cmdlines;

  // The container's environment: the fixed pair and the secrets, nothing of the agent's own.
  auto envLines = splitOn(readAll(src / "env.out"), '\n');
  auto has = [&](const std::string& l) { return std::find(envLines.begin(), envLines.end(), l) != envLines.end(); };
  EXPECT_TRUE(has("CI=true"));
  EXPECT_TRUE(has("FERROLUX=true"));
  EXPECT_TRUE(has("FX_SECRET_A=" + valueA));
  EXPECT_TRUE(has("FX_SECRET_B=" + valueB));
  for (auto& l : envLines) {
    EXPECT_EQ(l.rfind("FX_AGENT_ONLY=", 0), std::string::npos) << l;
    EXPECT_EQ(l.rfind("LANG=", 0), std::string::npos) << l;
  }
  std::ofstream(src / "go") << "";

  auto done = a.waitCompletions(id, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "PASSED") << done[0].dump();
  EXPECT_EQ(done[0].value("commitSha", ""), a.repo.sha);

  const std::string log = logText(*a.plane, id);
  EXPECT_NE(log.find("pwd=/workspace\nhello from the repository\nci=true ferrolux=true\n"), std::string::npos) << log;
  EXPECT_NE(log.find("memory=100663296\n"), std::string::npos) << log;  // -memory 96m
  EXPECT_NE(log.find("pids=1024\n"), std::string::npos) << log;
  // -cpus 0.5: half of each period.
  EXPECT_TRUE(log.find("cpu=50000 100000\n") != std::string::npos) << log;
  EXPECT_NE(log.find("NoNewPrivs:\t1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("second step\n"), std::string::npos) << log;

  // One container per step, named after the build and the step's index, each removed after its step;
  // besides them only the start-up's work folder check made one (never started).
  std::vector<std::string> created = containersCreated(since, engineNow()), probes;
  std::erase_if(created, [&](const std::string& n) {
    if (n.rfind("ferrolux-mount-probe-", 0) != 0) return false;
    probes.push_back(n);
    return true;
  });
  EXPECT_EQ(created, (std::vector<std::string>{"frv-" + id + "-0", "frv-" + id + "-1"}));
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_TRUE(containersOf(id).empty());
}

// What a container prints reaches the log in the order written, its standard error joined to its
// standard output inside the container ("set -x" traces between the outputs they trace, two
// alternating streams line for line); a line over 1 MiB is cut with a marker and the lines after it
// follow; a script over the host's argument limit runs from a file of the work directory.
TEST_F(DockerExecutorTest, OutputInOrderLongLinesCutAndLongScriptsRun) {
  dockerAgent a;
  const std::string id = buildIdFor("output");
  std::string alternating = "i=0; while [ $i -lt 200 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done";
  std::string wantAlternating;
  for (int i = 0; i < 200; i++) wantAlternating += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  std::string longScript = "echo \"long script in $(pwd) ci=$CI\"\n";
  while (longScript.size() < 200 * 1024) longScript += "# padding padding padding padding padding padding padding\n";
  longScript += "echo long script ends; exit 0\n";
  a.start({a.jobFor(id, {{"trace", "set -x; echo one; echo two >&2; echo three"},
                         {"alternate", alternating},
                         {"long lines",
                          "head -c 1100000 /dev/zero | tr '\\000' a; echo; echo after one; "
                          "head -c 3000000 /dev/zero | tr '\\000' b; echo; echo after two >&2"},
                         {"long script", longScript}})});
  auto done = a.waitCompletions(id, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "PASSED") << done[0].dump();
  const std::string log = logText(*a.plane, id);
  EXPECT_NE(log.find("\n+ echo one\none\n+ echo two\ntwo\n+ echo three\nthree\n--- Step 1 done"), std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("\n" + wantAlternating + "--- Step 2 done"), std::string::npos);
  EXPECT_NE(log.find("\n" + std::string(1048575, 'a') +
                     "\n[Ferrolux] line of 1100000 bytes cut at 1048575\nafter one\n" + std::string(1048575, 'b') +
                     "\n[Ferrolux] line of 3000000 bytes cut at 1048575\nafter two\n"),
            std::string::npos);
  EXPECT_NE(log.find("\nlong script in /workspace ci=true\nlong script ends\n--- Step 4 done"), std::string::npos);
  EXPECT_TRUE(containersOf(id).empty());
}

TEST_F(DockerExecutorTest, FailuresReachTheCompleteMessage) {
  dockerAgent a;
  struct tc {
    std::string name;
    std::string image;  // empty: the test image
    std::string script;
    std::string wantError;
  };
  std::vector<tc> cases = {
      {"exit-code", "", "echo about to fail; exit 3", "step 1 (s) failed: exit status 3"},
      // A leading "-" would be an option of docker run: no container is started.
      {"option-image", "--privileged", "true", "step 1 (s) failed: unsafe image name \"--privileged\""},
      // The engine reaches no registry: a missing image fails at once with docker run's own status.
      {"missing-image", "ferrolux-test-missing:none", "true", "step 1 (s) failed: exit status 125"},
  };
  std::vector<json> jobs;
  for (auto& c : cases) {
    json j = a.jobFor(buildIdFor(c.name), {{"s", c.script}});
    if (!c.image.empty()) j["image"] = c.image;
    jobs.push_back(j);
  }
  const std::string since = engineNow();
  a.start(jobs);
  for (auto& c : cases) {
    const std::string id = buildIdFor(c.name);
    auto done = a.waitCompletions(id, 1);
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].value("status", ""), "FAILED") << c.name;
    EXPECT_EQ(done[0].value("error", ""), c.wantError) << c.name;
    EXPECT_TRUE(containersOf(id).empty()) << c.name;
  }
  EXPECT_NE(logText(*a.plane, buildIdFor("exit-code")).find("about to fail\n"), std::string::npos);
  auto created = containersCreated(since, engineNow());
  EXPECT_EQ(std::count(created.begin(), created.end(), "frv-" + buildIdFor("exit-code") + "-0"), 1);
  EXPECT_EQ(std::count(created.begin(), created.end(), "frv-" + buildIdFor("option-image") + "-0"), 0);
}

TEST_F(DockerExecutorTest, TimedOutStepIsKilledAndItsNameIsFreeAgain) {
  dockerAgent a;
  const std::string id = buildIdFor("timeout");
  // The control plane hands out the same build twice: the second run's containers take the names
  // of the first.
  a.start({a.jobFor(id, {{"sleeper", "echo sleeping; exec sleep 120"}}), a.jobFor(id, {{"again", "echo ran again"}})},
          {"-step-timeout", "4s"});
  auto done = a.waitCompletions(id, 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].value("status", ""), "FAILED");
  EXPECT_EQ(done[0].value("error", ""), "step 1 (sleeper) failed: timed out after 4s");
  EXPECT_EQ(done[1].value("status", ""), "PASSED") << done[1].dump();
  // Both runs number their chunks from 1: the second run's text is among the chunks as they came.
  std::string all;
  for (auto& [seq, text] : logChunks(*a.plane, id)) all += text;
  EXPECT_NE(all.find("ran again\n"), std::string::npos) << all;
  EXPECT_TRUE(containersOf(id).empty());
}

TEST_F(DockerExecutorTest, CancelledJobsContainerIsKilledAndGone) {
  dockerAgent a;
  const std::string id = buildIdFor("cancel");
  std::atomic<bool> cancelNow{false};
  a.start({a.jobFor(id, {{"ticker", "while true; do echo tick; sleep 0.2; done"}})}, {}, nullptr);
  // Once the container's output arrives, every further chunk is answered with a cancel request.
  setOverride(*a.plane, [&](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path != "/api/agents/jobs/" + id + "/logs") return std::nullopt;
    if (cancelNow || r.body.find("tick") != std::string::npos) {
      cancelNow = true;
      return devReply{200, R"({"cancel":true})", "application/json", {}, 0, false, false};
    }
    return std::nullopt;
  });
  auto done = a.waitCompletions(id, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "CANCELLED") << done[0].dump();
  // Gone by the time the outcome is reported.
  EXPECT_TRUE(containersOf(id).empty());
}

// SIGTERM to the agent while a docker step runs: the container is killed and gone, the job is reported
// as stopped and the agent exits with 0.
TEST_F(DockerExecutorTest, StoppedAgentKillsAndRemovesTheContainer) {
  dockerAgent a;
  const std::string id = buildIdFor("stop");
  a.start({a.jobFor(id, {{"ticker", "while true; do echo tick; sleep 0.2; done"}})});
  ASSERT_TRUE(waitForRequest(
      *a.plane,
      [&](const recordedRequest& r) {
        return r.path == "/api/agents/jobs/" + id + "/logs" && r.body.find("tick") != std::string::npos;
      },
      120s))
      << logText(*a.agent);
  ASSERT_FALSE(containersOf(id).empty());
  ASSERT_EQ(::kill(a.agent->pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(*a.agent, 15s), 0) << logText(*a.agent);
  auto done = completions(*a.plane, id);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "FAILED");
  EXPECT_EQ(done[0].value("error", ""), "agent stopped by SIGTERM");
  EXPECT_TRUE(containersOf(id).empty());
}

// SIGKILL of the agent while a docker step runs leaves the step's container running without its
// client. The next start on the same state directory removes it, with the job's work directory and
// key file, before its first claim, and reports the build; a container of another agent on the same
// engine stays, though named as this agent names its own.
TEST_F(DockerExecutorTest, TheNextStartRemovesTheContainerASigkilledRunLeft) {
  dockerAgent a;
  const std::string id = buildIdFor("crash");
  const std::string others = "frv-" + buildIdFor("elsewhere") + "-0";
  ASSERT_OK(docker({"run", "-d", "--name", others, testImage(), "sleep", "300"}).err);
  struct removeOthers {
    std::string name;
    ~removeOthers() { ignoreError(docker({"rm", "-f", name}).err); }
  } later{others};
  a.start({a.jobFor(id, {{"ticker", "while true; do echo tick; sleep 0.2; done"}},
                    {{"SSH_PRIVATE_KEY", "-----BEGIN KEY-----\nnot a real key\n-----END KEY-----"}})});
  ASSERT_TRUE(waitForRequest(
      *a.plane,
      [&](const recordedRequest& r) {
        return r.path == "/api/agents/jobs/" + id + "/logs" && r.body.find("tick") != std::string::npos;
      },
      120s))
      << logText(*a.agent);
  const std::string mine = containerName(id, 0);
  const std::string workDir = a.stateDir() + "/work/" + id;
  ASSERT_TRUE(fs::exists(workDir + "/id_key"));
  killChild(*a.agent);
  EXPECT_EQ(docker({"container", "inspect", "--format", "{{.State.Running}}", mine}).output, "true");

  auto again = startAgent({"-url", baseUrl(*a.plane), "-state-dir", a.stateDir(), "-executor", "docker", "-name",
                           "docker-agent"},
                          a.env);
  ASSERT_TRUE(again);
  ASSERT_TRUE(waitForLogLine(*again, "online as", 120s)) << logText(*again);
  const std::string log = logText(*again);
  EXPECT_NE(log.find("removed container " + mine + " left by an earlier run\n"), std::string::npos) << log;
  EXPECT_LT(log.find("removed container " + mine), log.find("online as")) << log;
  EXPECT_TRUE(containersOf(id).empty());
  EXPECT_FALSE(fs::exists(workDir)) << log;
  EXPECT_EQ(docker({"container", "inspect", "--format", "{{.State.Running}}", others}).output, "true");
  EXPECT_EQ(log.find(others), std::string::npos) << log;
  auto done = completions(*a.plane, id);
  ASSERT_EQ(done.size(), 1u) << log;
  EXPECT_EQ(done[0].value("status", ""), "FAILED");
  EXPECT_EQ(done[0].value("error", ""), "agent restarted during the build");
}

// The tight case, straight through runStep: a step killed at its deadline, then at once the same
// step of the same build again.
TEST_F(DockerExecutorTest, KilledContainerIsRemovedBeforeTheStepReturns) {
  tempDir dir;
  devPlaneHandle plane = startDevPlane({});
  ASSERT_TRUE(plane);
  config cfg;
  cfg.apiURL = baseUrl(*plane);
  cfg.executor = "docker";
  cfg.memory = "256m";
  cfg.cpus = "1";
  job j = shellJob(buildIdFor("rerun"), {});
  j.image = testImage();
  fs::create_directories(std::filesystem::path(dir.path) / "src");
  const std::string src = (std::filesystem::path(dir.path) / "src").string();
  for (int round = 0; round < 3; round++) {
    auto ls = newLogStream(cfg, agentToken(*plane), j, nullptr);
    cfg.stepTimeout = 2s;
    error e = runStep({}, cfg, j, 0, "echo up; exec sleep 60", src, *ls);
    EXPECT_EQ(test::textOf(e), "timed out after 2s") << "round " << round;
    EXPECT_TRUE(containersOf(j.buildId).empty()) << "round " << round;
    cfg.stepTimeout = 60s;
    e = runStep({}, cfg, j, 0, "echo rerun", src, *ls);
    EXPECT_OK(e) << "round " << round << ": " << test::textOf(e);
    ls->close();
  }
  EXPECT_TRUE(containersOf(j.buildId).empty());
}

// The engine's socket made reachable for another user for as long as this lives: search permission
// on its folder for others, and the socket's group (read and write for the group) to join.
struct socketAccess {
  std::string dir;
  mode_t dirMode = 0;
  gid_t group = 0;
  bool ok = false;

  socketAccess() {
    const std::string host = dockerHost();
    if (host.rfind("unix://", 0) != 0) return;
    const std::string sock = host.substr(7);
    dir = fs::path(sock).parent_path().string();
    struct stat st {};
    struct stat ds {};
    if (::stat(sock.c_str(), &st) != 0 || ::stat(dir.c_str(), &ds) != 0) return;
    if ((st.st_mode & 0060) != 0060) return;
    group = st.st_gid;
    dirMode = ds.st_mode & 07777;
    ok = ::chmod(dir.c_str(), dirMode | S_IXOTH) == 0;
  }
  ~socketAccess() {
    if (ok) ::chmod(dir.c_str(), dirMode);
  }
};

// The agent as a user other than root, as a packaged agent runs: the steps' containers run as root
// and leave root's files in the tree, which the agent still removes with the job's work directory.
TEST_F(DockerExecutorTest, AgentThatIsNotRootRemovesWhatTheStepsMade) {
  dockerAgent a;
  const std::string id = buildIdFor("owner");
  devPlaneOptions opts;
  opts.registrationToken = "reg-docker";
  opts.jobs = {a.jobFor(id, {{"make",
                              "mkdir -p out/deep && echo ok > out/result.txt && echo x > out/deep/f && "
                              "mkdir empty && echo owner=$(stat -c %u out/result.txt)"}})};
  a.plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(a.plane);
  a.env = minimalEnvironment(a.dir.str());
  setEnv(a.env, "DOCKER_HOST", dockerHost());
  std::vector<std::string> args = {"-url",   baseUrl(*a.plane), "-state-dir",   a.stateDir(),          "-executor",
                                   "docker", "-name",           "docker-agent", "-registration-token", "reg-docker"};

  std::unique_ptr<socketAccess> access;
  if (::geteuid() == 0) {
    // As root, the agent runs as nobody, in the socket's group, in a folder that is nobody's.
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no user nobody";
    access = std::make_unique<socketAccess>();
    ASSERT_TRUE(access->ok) << "the engine's socket at " << dockerHost() << " cannot be opened to another user";
    for (auto& e : fs::recursive_directory_iterator(a.dir.path))
      ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
    ASSERT_EQ(::chown(a.dir.path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::vector<std::string> wrapped = {"--reuid=" + std::to_string(pw->pw_uid),
                                        "--regid=" + std::to_string(pw->pw_gid),
                                        "--groups=" + std::to_string(access->group), "--", FERROLUX_AGENT_BIN};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    a.agent = startProgram("/usr/bin/setpriv", wrapped, a.env, a.dir.str());
  } else {
    a.agent = startAgent(args, a.env, a.dir.str());
  }
  ASSERT_TRUE(a.agent);

  auto done = a.waitCompletions(id, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "PASSED") << done[0].dump() << "\n" << logText(*a.agent);
  // The steps did make root's files.
  EXPECT_NE(logText(*a.plane, id).find("owner=0\n"), std::string::npos) << logText(*a.plane, id);
  // The work directory is gone by the time the outcome is reported, without a word.
  EXPECT_FALSE(fs::exists(a.stateDir() + "/work/" + id)) << logText(*a.agent);
  EXPECT_EQ(logText(*a.agent).find("cleanup:"), std::string::npos) << logText(*a.agent);
  EXPECT_TRUE(containersOf(id).empty());
}

// Whether the program is a dynamically linked ELF file, which the loader's variables reach.
bool dynamicallyLinked(const std::string& path) {
  const std::string head = readAll(path).substr(0, 4096);
  return head.rfind(
             "\x7f"
             "ELF",
             0) == 0 &&
         head.find("/ld-linux") != std::string::npos;
}

// Commits the files (path, content, executable) to a fresh repository served over file://.
repoFixture makeRepoWith(const tempDir& dir, const std::vector<std::tuple<std::string, std::string, bool>>& files) {
  const std::string bare = dir.str() + "/hostile.git", work = dir.str() + "/hostile-work";
  EXPECT_OK(run("git", {"init", "-q", "--bare", "-b", "main", bare}).err);
  EXPECT_OK(run("git", {"init", "-q", "-b", "main", work}).err);
  for (const auto& [path, content, executable] : files) {
    fs::create_directories(fs::path(work + "/" + path).parent_path());
    std::ofstream(work + "/" + path, std::ios::binary) << content;
    if (executable)
      fs::permissions(work + "/" + path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_OK(run("git", {"-C", work, "add", "-A"}).err);
  EXPECT_OK(
      run("git", {"-C", work, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-qm", "files"}).err);
  EXPECT_OK(run("git", {"-C", work, "push", "-q", bare, "main"}).err);
  return {"file://" + bare, run("git", {"-C", work, "rev-parse", "HEAD"}).output};
}

// Secrets whose names would steer the docker client on the host, each variant as a hostile
// pipeline would set it: a preloaded library (here one that leaves a marker), an ssh:// engine with
// the repository's own bin/ssh first on PATH, a configuration folder or home from the repository
// (its proxies would reach the container), another context, a proxy. None of it may run or apply
// on the host: each job fails at once with an error that names the secret, and no container is
// made. Next to them, a job whose secrets hold every kind of value gets each into its container
// exactly, ssh key included.
TEST_F(DockerExecutorTest, SecretNamesNeverSteerTheHostsDockerClient) {
  dockerAgent a;
  const fs::path marks = fs::path(a.dir.path) / "marks";
  fs::create_directories(marks);

  // The preloaded library, built here; a run of /bin/true shows that it leaves its marker.
  const fs::path lib = fs::path(a.dir.path) / "libmark.so";
  {
    std::ofstream(fs::path(a.dir.path) / "mark.c")
        << "#include <fcntl.h>\n#include <unistd.h>\n"
           "__attribute__((constructor)) static void mark(void) {\n"
           "  int fd = open(\""
        << (marks / "preload").string()
        << "\", O_WRONLY | O_CREAT | O_APPEND, 0644);\n"
           "  if (fd >= 0) { (void)write(fd, \"loaded\\n\", 7); close(fd); }\n}\n";
    commandResult cc = run("cc", {"-shared", "-fPIC", "-o", lib.string(), (fs::path(a.dir.path) / "mark.c").string()});
    ASSERT_OK(cc.err) << cc.output;
    processSpec probe;
    probe.program = "/bin/true";
    probe.env = {"LD_PRELOAD=" + lib.string()};
    probe.replaceEnv = true;
    ASSERT_OK(runProcess(probe, captureMode::discard).err);
    ASSERT_TRUE(fs::exists(marks / "preload")) << "the marker library does not work";
    fs::remove(marks / "preload");
  }
  // The loader's variables reach only a dynamically linked client: the agent gets one first on its
  // search path where the machine has it (the Debian client, which the engine's fixture uses too).
  const fs::path clientBin = fs::path(a.dir.path) / "client-bin";
  fs::create_directories(clientBin);
  const bool dynamicClient = dynamicallyLinked("/usr/bin/docker");
  if (dynamicClient) fs::create_symlink("/usr/bin/docker", clientBin / "docker");

  const std::string proxyConfig =
      R"({"proxies":{"default":{"httpProxy":"http://proxy-from-the-repository.invalid:3128"}}})";
  a.repo = makeRepoWith(a.dir, {{"hello.txt", "hello\n", false},
                                {"bin/ssh", "#!/bin/sh\necho ran > '" + (marks / "ssh").string() + "'\nexit 1\n", true},
                                {"dockercfg/config.json", proxyConfig, false},
                                {"home/.docker/config.json", proxyConfig, false}});

  const std::string loader = "the host's dynamic loader reads that name";
  const std::string client = "the host's docker client reads that name";
  struct row {
    std::string name;
    std::function<std::map<std::string, std::string>(const std::string& src)> secrets;
    std::string refused;  // the secret the error names
    std::string why;
  };
  const std::vector<row> table = {
      {"preload",
       [&](const std::string&) {
         return std::map<std::string, std::string>{{"LD_PRELOAD", lib.string()}};
       },
       "LD_PRELOAD", loader},
      {"ssh-engine",
       [&](const std::string& src) {
         return std::map<std::string, std::string>{{"DOCKER_HOST", "ssh://fx@127.0.0.1"},
                                                   {"PATH", src + "/bin:/usr/bin:/bin"}};
       },
       "DOCKER_HOST", client},
      {"config",
       [&](const std::string& src) {
         return std::map<std::string, std::string>{{"DOCKER_CONFIG", src + "/dockercfg"}};
       },
       "DOCKER_CONFIG", client},
      {"context",
       [&](const std::string&) {
         return std::map<std::string, std::string>{{"DOCKER_CONTEXT", "elsewhere"}};
       },
       "DOCKER_CONTEXT", client},
      {"home",
       [&](const std::string& src) {
         return std::map<std::string, std::string>{{"HOME", src + "/home"}};
       },
       "HOME", client},
      {"proxy",
       [&](const std::string&) {
         return std::map<std::string, std::string>{{"HTTPS_PROXY", "http://127.0.0.1:9"}};
       },
       "HTTPS_PROXY", client},
      {"lower-proxy",
       [&](const std::string&) {
         return std::map<std::string, std::string>{{"http_proxy", "http://127.0.0.1:9"}};
       },
       "http_proxy", client},
  };

  // Every kind of value a secret holds, each to arrive byte for byte.
  const std::map<std::string, std::string> values = {
      {"SSH_PRIVATE_KEY",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\nAAAAAAAAAAE=\n"
       "-----END OPENSSH PRIVATE KEY-----\n"},
      {"QUOTES", "it's \"quoted\" \\ back$lash `tick` $(not run) ${NOR_THIS}"},
      {"SPACES", "  leading and trailing  \t"},
      {"EQUALS", "a=b=c;d&e|f<g>h"},
      {"CRLF", "first\r\nsecond\r\n"},
      {"UNICODE",
       "Gr\xc3\xb6\xc3\x9f"
       "e \xe5\xae\x8c\xe6\x88\x90 \xf0\x9f\x94\x91"},
      {"LONG", std::string(65536, 'k') + "-end"},
      {"lower_case_name", "a name in lower case"},
  };
  // The container's environment as the kernel holds it, NUL-separated: exact whatever the values hold.
  const std::string dump = "cat /proc/self/environ > /workspace/environ\n";

  std::vector<json> jobs;
  for (const auto& r : table) {
    const std::string id = buildIdFor("refuse-" + r.name);
    json j = a.jobFor(id, {{"s", "env; echo ran-in-the-container"}}, r.secrets(a.srcDir(id)));
    jobs.push_back(j);
  }
  const std::string valuesId = buildIdFor("values");
  jobs.push_back(a.jobFor(valuesId,
                          {{"dump", dump + "touch /workspace/ready; while [ ! -f /workspace/go ]; do sleep 0.1; done"}},
                          values));
  const std::string since = engineNow();

  // The agent as the engine's fixture sets it up, the dynamic client first on its search path.
  devPlaneOptions opts;
  opts.registrationToken = "reg-docker";
  opts.jobs = jobs;
  a.plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(a.plane);
  a.env = minimalEnvironment(a.dir.str());
  setEnv(a.env, "DOCKER_HOST", dockerHost());
  setEnv(a.env, "PATH", clientBin.string() + ":" + ::fx::env("PATH", "/usr/bin:/bin"));
  a.agent = startAgent({"-url", baseUrl(*a.plane), "-state-dir", a.stateDir(), "-executor", "docker", "-name",
                        "docker-agent", "-registration-token", "reg-docker"},
                       a.env);
  ASSERT_TRUE(a.agent);

  // While the values' step runs: no value is on any command line of the host.
  const fs::path src = a.srcDir(valuesId);
  ASSERT_TRUE(waitForFile(src / "ready", 180s)) << logText(*a.agent);
  for (auto& [pid, cmd] : hostCommandLines()) {
    for (const auto& [name, value] : values) {
      EXPECT_EQ(cmd.find(value.substr(0, 40)), std::string::npos) << "pid " << pid << " holds " << name;
    }
  }
  std::map<std::string, std::string> seen;
  for (auto& entry : splitOn(readAll(src / "environ"), '\0')) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) seen[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : values) {
    ASSERT_EQ(seen.count(name), 1u) << name;
    EXPECT_TRUE(seen[name] == value) << name << ": " << seen[name].size() << " bytes arrived for " << value.size();
  }
  std::ofstream(src / "go") << "";
  auto done = a.waitCompletions(valuesId, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "PASSED") << done[0].dump();

  const auto created = containersCreated(since, engineNow());
  for (const auto& r : table) {
    const std::string id = buildIdFor("refuse-" + r.name);
    auto c = completions(*a.plane, id);
    ASSERT_EQ(c.size(), 1u) << r.name;
    EXPECT_EQ(c[0].value("status", ""), "FAILED") << r.name;
    EXPECT_EQ(c[0].value("error", ""), "step 1 (s) failed: secret \"" + r.refused +
                                           "\" cannot be passed to a docker step: " + r.why + " (rename the secret)")
        << r.name;
    const std::string log = logText(*a.plane, id);
    EXPECT_EQ(log.find("ran-in-the-container"), std::string::npos) << r.name << "\n" << log;
    EXPECT_EQ(log.find("proxy-from-the-repository"), std::string::npos) << r.name << "\n" << log;
    EXPECT_EQ(std::count(created.begin(), created.end(), "frv-" + id + "-0"), 0) << r.name;
  }
  EXPECT_FALSE(fs::exists(marks / "preload")) << "the preloaded library ran in a host process";
  EXPECT_FALSE(fs::exists(marks / "ssh")) << "the repository's bin/ssh ran on the host";
  if (!dynamicClient) {
    std::cout << "note: no dynamically linked /usr/bin/docker here; the preloaded library could not have run in "
                 "the client\n";
  }
}

// The start-up probe against the engine and against a socket where no engine answers any more.
TEST_F(DockerExecutorTest, StartUpProbe) {
  {
    dockerAgent a;
    a.start({});
    ASSERT_TRUE(
        waitForLogLine(*a.agent,
                       "Ferrolux agent " FERROLUX_VERSION " (linux) online as \"docker-agent\", executor=docker", 60s))
        << logText(*a.agent);
  }
  {
    // What a stopped engine leaves behind: its socket file, with nobody listening.
    dockerAgent a;
    const std::string sock = a.dir.str() + "/gone.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    devPlaneOptions opts;
    opts.registrationToken = "reg-docker";
    a.plane = startDevPlane(opts);
    a.env = minimalEnvironment(a.dir.str());
    setEnv(a.env, "DOCKER_HOST", "unix://" + sock);
    a.agent = startAgent({"-url", baseUrl(*a.plane), "-state-dir", a.stateDir(), "-executor", "docker",
                          "-registration-token", "reg-docker"},
                         a.env);
    ASSERT_TRUE(a.agent);
    EXPECT_EQ(waitExit(*a.agent, 60s), 1);
    // docker's own word on why follows the exit status.
    EXPECT_NE(logText(*a.agent).find("docker executor selected but the Docker engine is not reachable: exit status 1: "
                                     "Cannot connect to the Docker daemon at unix://" +
                                     sock),
              std::string::npos)
        << logText(*a.agent);
    EXPECT_TRUE(requests(*a.plane).empty());
  }
  {
    // An engine that takes the connection and never answers: the probe gives up at its bound, and
    // says it is waiting before that.
    dockerAgent a;
    const std::string sock = a.dir.str() + "/hung.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);  // the kernel takes the connections; nobody reads them
    devPlaneOptions opts;
    opts.registrationToken = "reg-docker";
    a.plane = startDevPlane(opts);
    a.env = minimalEnvironment(a.dir.str());
    setEnv(a.env, "DOCKER_HOST", "unix://" + sock);
    a.agent = startAgent({"-url", baseUrl(*a.plane), "-state-dir", a.stateDir(), "-executor", "docker",
                          "-registration-token", "reg-docker"},
                         a.env);
    ASSERT_TRUE(a.agent);
    EXPECT_TRUE(
        waitForLogLine(*a.agent, "waiting for the Docker engine to answer (docker version, at most 1m0s)\n", 30s))
        << logText(*a.agent);
    EXPECT_EQ(waitExit(*a.agent, 120s), 1) << logText(*a.agent);
    EXPECT_NE(logText(*a.agent).find("docker executor selected but the Docker engine is not reachable: no answer "
                                     "within 1m0s\n"),
              std::string::npos)
        << logText(*a.agent);
    EXPECT_TRUE(requests(*a.plane).empty());
    ::close(fd);
  }
}

}  // namespace
}  // namespace fx::test
