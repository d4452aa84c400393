// The real agent with state directories whose names other programs read in their own way: with the
// real private Docker engine (tests/docker/dockerd-fixture.sh, reached through DOCKER_HOST; skipped
// without it) a docker job's work folder is mounted and its cache comes back in the next job; a state
// directory that ssh would expand stops the agent at start-up, naming the character and the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devplane/devplane.h"
#include "plane/settings.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/state_dir_rows.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the agent as a child process against a local control plane, with one unusual state
// directory after another, and judges it from outside by its exit code, its log, what the plane
// recorded and the files on disk. For accepted names, runGit and makeRepo first build one
// repository for all rows; each row then gets its own plane, pipeline and pair of jobs, and
// completionsWithin waits for their results. For refused names no job is set up, since the agent
// has to exit before its first request.
std::string runGit(std::vector<std::string> args) {
  processSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  result<processOutput> r = runProcess(spec, captureMode::combined);
  // A failed command is recorded with its output but does not stop the caller, since a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_OK(r.err) << r.value.output;
  return std::string(trimSpace(r.value.output));
}

// A repository with one committed file, served over file://.
std::string makeRepo(const std::string& dir) {
  const std::string bare = dir + "/repo.git", work = dir + "/seed";
  runGit({"init", "-q", "--bare", "-b", "main", bare});
  runGit({"init", "-q", "-b", "main", work});
  // The stream is a temporary that closes at the end of the statement, so the text is written
  // before git adds the file.
  std::ofstream(work + "/hello.txt") << "hello from the repository\n";
  runGit({"-C", work, "add", "hello.txt"});
  runGit({"-C", work, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-qm", "one"});
  runGit({"-C", work, "push", "-q", bare, "main"});
  return "file://" + bare;
}

// Polls every 50 ms and returns as soon as the build has a completion. The read after the loop
// catches one that arrived during the last sleep; an empty result means that the limit passed.
std::vector<json> completionsWithin(const devPlane& dp, const std::string& buildId, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto c = completions(dp, buildId);
    if (!c.empty()) return c;
    std::this_thread::sleep_for(50ms);
  }
  return completions(dp, buildId);
}

TEST(StateDirAgentTest, DockerJobsMountTheWorkFolderAndRestoreTheCacheInEveryRow) {
  const std::string dockerHost = ::fx::env("DOCKER_HOST", "");
  if (dockerHost.empty())
    GTEST_SKIP() << "no Docker engine for these tests: DOCKER_HOST is not set (scripts/ci-docker.sh starts the "
                    "private engine of tests/docker/dockerd-fixture.sh and sets it)";
  const std::string image = ::fx::env("FERROLUX_TEST_DOCKER_IMAGE", "ferrolux-test-busybox:latest");
  tempDir dir;
  const std::string repo = makeRepo(dir.str());

  int serial = 0;
  for (const stateDirRow& row : stateDirRows()) {
    SCOPED_TRACE("state directory row: " + row.label);
    const std::string stateDir = dir.str() + "/row-" + row.label + "/" + row.name;
    // Both jobs of a row share this id and the cache lies under it, so the second job finds what
    // the first saved while other rows stay apart.
    const std::string pipeline = "p-" + row.label;
    // The process id and the serial keep build ids apart between runs and rows. With process id
    // 4242 the first row gets sd4242-1-save, and cutting the last four letters gives
    // sd4242-1-restore. serial is raised here, before jobFor reads it by reference, so both jobs
    // carry build number 1.
    const std::string save = "sd" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-save";
    const std::string restore = save.substr(0, save.size() - 4) + "restore";
    auto jobFor = [&](const std::string& id, const std::string& script) {
      return json{{"buildId", id},
                  {"buildNumber", serial},
                  {"pipelineName", "paths"},
                  {"pipelineId", pipeline},
                  {"repoUrl", repo},
                  {"branch", "main"},
                  {"image", image},
                  {"cachePaths", {"deps"}},
                  {"steps", json::array({{{"name", "s"}, {"run", script}}})}};
    };
    devPlaneOptions opts;
    opts.registrationToken = "reg-paths";
    // The save job comes first because the restore job only reads deps/v.txt, which is not in the
    // repository: it needs the restored cache to pass. CI is true inside the step, so the file
    // says cached-in-true.
    opts.jobs = {jobFor(save, "pwd; cat hello.txt; mkdir -p deps && echo cached-in-$CI > deps/v.txt"),
                 jobFor(restore, "cat deps/v.txt")};
    devPlaneHandle plane = startDevPlane(std::move(opts));
    ASSERT_TRUE(plane);
    std::vector<std::string> env = minimalEnvironment(dir.str());
    setEnv(env, "DOCKER_HOST", dockerHost);
    auto agent = startAgent({"-url", baseUrl(*plane), "-state-dir", stateDir, "-executor", "docker",
                             "-registration-token", "reg-paths"},
                            env);
    ASSERT_TRUE(agent);

    auto saved = completionsWithin(*plane, save, 120s);
    auto restored = completionsWithin(*plane, restore, 120s);
    killChild(*agent);
    // Each job must have exactly one completion before element 0 is read below; after a timeout
    // the vector would be empty.
    ASSERT_EQ(saved.size(), 1u) << logText(*agent);
    ASSERT_EQ(restored.size(), 1u) << logText(*agent);
    EXPECT_EQ(saved[0].value("status", ""), "PASSED") << saved[0].dump() << "\n" << logText(*plane, save);
    EXPECT_EQ(restored[0].value("status", ""), "PASSED") << restored[0].dump() << "\n" << logText(*plane, restore);
    const std::string saveLog = logText(*plane, save), restoreLog = logText(*plane, restore);
    EXPECT_NE(saveLog.find("/workspace\nhello from the repository\n"), std::string::npos) << saveLog;
    EXPECT_NE(saveLog.find("[Cache] Saved deps\n"), std::string::npos) << saveLog;
    EXPECT_NE(restoreLog.find("[Cache] Restored deps\n"), std::string::npos) << restoreLog;
    EXPECT_NE(restoreLog.find("cached-in-true\n"), std::string::npos) << restoreLog;
    // Looks on the host under the literal state directory name, so a cache written to a
    // differently read path would be noticed. If the file is missing, line stays empty and the
    // comparison fails.
    std::ifstream cached(fs::path(stateDir) / "cache" / pipeline / "deps" / "v.txt");
    std::string line;
    std::getline(cached, line);
    EXPECT_EQ(line, "cached-in-true");
  }
}

// "%" and "${" have no literal form in the file names ssh is given: the agent refuses the state
// directory before it writes anything or sends any request.
TEST(StateDirAgentTest, AStateDirectorySshWouldExpandIsRefusedAtStartUp) {
  tempDir dir;
  // With the docker executor and no engine, the refusal still comes first: the state directory is
  // checked right after the control-plane URL, before the executor is probed.
  struct {
    std::string name, shown, executor;
  } rows[] = {{"100%/state", "\"%\"", "shell"},
              {"a${HOME}b/state", "\"${\"", "shell"},
              {"50%/state", "\"%\"", "docker"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.executor);
    devPlaneOptions opts;
    opts.registrationToken = "reg";
    devPlaneHandle plane = startDevPlane(std::move(opts));
    ASSERT_TRUE(plane);
    const std::string stateDir = dir.str() + "/" + row.name;
    std::vector<std::string> env = minimalEnvironment(dir.str());
    // No engine has its socket at this path, so the docker row shows the order of the checks: the
    // log must name the state directory and say nothing of a Docker engine.
    setEnv(env, "DOCKER_HOST", "unix://" + dir.str() + "/no-engine.sock");
    auto agent = startAgent({"-url", baseUrl(*plane), "-state-dir", stateDir, "-executor", row.executor,
                             "-registration-token", "reg"},
                            env);
    ASSERT_TRUE(agent);
    auto code = waitExit(*agent, 30s);
    ASSERT_TRUE(code.has_value()) << logText(*agent);
    EXPECT_EQ(*code, 1);
    const std::string want = "state directory " + quote(stateDir) + " cannot be used: ssh expands " + row.shown +
                             " in the file names it is given (-i, UserKnownHostsFile), with no literal form";
    EXPECT_NE(logText(*agent).find(want), std::string::npos) << logText(*agent);
    EXPECT_EQ(logText(*agent).find("Docker engine"), std::string::npos) << logText(*agent);
    // The agent must exit without creating the directory, and without registering even though its
    // token is the one the plane expects.
    EXPECT_FALSE(fs::exists(stateDir));
    EXPECT_TRUE(requests(*plane).empty());
  }
}

}  // namespace
}  // namespace fx::test
