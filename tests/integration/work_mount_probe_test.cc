// The start-up check that the Docker engine sees the agent's work folder at the agent's path,
// against the private engine of tests/docker/dockerd-fixture.sh (scripts/ci-docker.sh). The agent
// whose state folder the engine cannot see is the agent in a container without the state folder
// mounted at the same path: here it runs in a mount namespace of its own with a private tmpfs on
// its state folder, so the engine finds only the empty folder under it.
//
// Without DOCKER_HOST every test here is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "devplane/devplane.h"
#include "plane/settings.h"
#include "platform/processes/process.h"
#include "support/agent_harness.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the probe could leave on the engine: its containers and its images.
std::string probeLeftovers() {
  std::string out;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ps", "-a", "-q", "--filter", "name=ferrolux-mount-probe"},
        std::vector<std::string>{"images", "-q", "ferrolux-mount-probe"}}) {
    processSpec s;
    s.program = "docker";
    s.args = args;
    result<processOutput> r = runProcess(s, captureMode::combined);
    out += r.value.output;
  }
  return out;
}

struct mountCase {
  const char* name;
  bool privateStateDir;
};

TEST(DockerWorkMountTest, TheEngineMustSeeTheWorkFolderAtTheSamePath) {
  if (::fx::env("DOCKER_HOST", "").empty())
    GTEST_SKIP() << "no Docker engine for these tests: DOCKER_HOST is not set (scripts/ci-docker.sh sets it)";
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  for (const mountCase& c : {mountCase{"same path", false}, mountCase{"state folder not shared", true}}) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    const std::string state = dir.path + "/state";
    fs::create_directories(state);
    devPlaneOptions opts;
    opts.registrationToken = "reg-docker";
    devPlaneHandle plane = startDevPlane(opts);
    ASSERT_TRUE(plane);
    std::vector<std::string> env = minimalEnvironment(dir.path);
    setEnv(env, "DOCKER_HOST", ::fx::env("DOCKER_HOST", ""));
    const std::vector<std::string> agentArgs = {"-url",      baseUrl(*plane), "-state-dir",          state,
                                                "-executor", "docker",        "-registration-token", "reg-docker"};
    std::unique_ptr<childProcess> agent;
    if (c.privateStateDir) {
      std::vector<std::string> a = {"--mount", "--propagation",
                                    "private", "/bin/sh",
                                    "-c",      "mount -t tmpfs -o mode=0700 tmpfs \"$0\" && exec \"$@\"",
                                    state,     FERROLUX_AGENT_BIN};
      a.insert(a.end(), agentArgs.begin(), agentArgs.end());
      agent = startProgram("/usr/bin/unshare", a, env);
    } else {
      agent = startAgent(agentArgs, env);
    }
    ASSERT_TRUE(agent);
    if (!c.privateStateDir) {
      ASSERT_TRUE(waitForLogLine(*agent, "online as", 60s)) << logText(*agent);
      EXPECT_TRUE(fs::is_empty(state + "/work"));
    } else {
      EXPECT_EQ(waitExit(*agent, 60s), 1) << logText(*agent);
      EXPECT_NE(logText(*agent).find("the Docker engine does not see the work folder " + state +
                                     "/work at that path: mount the state folder at the same path inside and "
                                     "outside the agent's container"),
                std::string::npos)
          << logText(*agent);
      EXPECT_TRUE(requests(*plane).empty());
      // The engine made nothing where it looked.
      EXPECT_TRUE(fs::is_empty(state));
    }
    EXPECT_EQ(probeLeftovers(), "");
  }
}

}  // namespace
}  // namespace fx::test
