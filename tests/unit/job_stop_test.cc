// A job ended by the agent's stop, in-process against the local control plane with real git and real
// step processes: the stop arrives while the log stream's writers and flusher are busy, and while a
// checkout's git waits on a remote that does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "devplane/devplane.h"
#include "job/runner.h"
#include "platform/service/stop.h"
#include "support/agent_harness.h"
#include "support/job_repo.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using namespace std::chrono_literals;

struct JobStopTest : ::testing::Test {
  test::tempDir dir;
  devPlaneHandle plane;
  config cfg;
  std::string repoUrl;

  void SetUp() override {
    plane = startDevPlane(devPlaneOptions{});
    ASSERT_TRUE(plane);
    cfg.apiURL = baseUrl(*plane);
    cfg.name = "agent-1";
    cfg.stateDir = dir.path + "/state";
    cfg.executor = "shell";
    cfg.stepTimeout = 60s;
    repoUrl = test::makeOriginRepo(dir.path);
  }

  job makeJob(std::string id, std::vector<step> steps) {
    job j;
    j.buildId = std::move(id);
    j.buildNumber = 9;
    j.pipelineName = "stop";
    j.repoUrl = repoUrl;
    j.branch = "main";
    j.steps = std::move(steps);
    return j;
  }

  // Requests stop once pred holds for a handled request, from a thread of its own.
  std::thread stopWhen(const stopHandle& stop, std::function<bool(const recordedRequest&)> pred) {
    return std::thread([this, stop, pred] {
      if (waitForRequest(*plane, pred, 60s)) triggerStop(stop, "SIGTERM");
    });
  }

  void expectStopped(const std::string& id) {
    auto c = completions(*plane, id);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["status"], "FAILED");
    EXPECT_EQ(c[0]["error"], "agent stopped by SIGTERM");
    const std::string log = logText(*plane, id);
    const std::string closing = "\n[Ferrolux] FAILED: agent stopped by SIGTERM\n";
    ASSERT_GE(log.size(), closing.size());
    EXPECT_EQ(log.substr(log.size() - closing.size()), closing);
    EXPECT_FALSE(std::filesystem::exists(cfg.stateDir + "/work/" + id));
  }
};

// Both output readers and the flusher post while the stop comes in on another thread.
TEST_F(JobStopTest, StopWhileTheLogStreamIsBusy) {
  const std::string id = "busy";
  job j = makeJob(id, {{"noisy", "i=0; while :; do i=$((i+1)); echo out $i; echo err $i >&2; done"},
                       {"never", "echo never"}});
  stopHandle stop = newStopSource();
  std::thread stopper = stopWhen(stop, [&](const recordedRequest& r) {
    return r.path == "/api/agents/jobs/" + id + "/logs" && r.body.find("err ") != std::string::npos;
  });
  runJob(cfg, agentToken(*plane), j, stop);
  stopper.join();
  expectStopped(id);
  EXPECT_EQ(logText(*plane, id).find("never"), std::string::npos);
}

// A stop while the job waits on a peer that never answers ends the wait, instead of sitting it out:
// checkout's git on a remote, an artifact upload to the control plane.
TEST_F(JobStopTest, StopEndsAWaitOnAPeerThatNeverAnswers) {
  struct tc {
    std::string id;
    std::function<bool(const std::string& path)> hangs;  // the requests that get no answer
    std::function<void(job&)> edit;
    std::chrono::seconds bound;  // far below the peer's two minutes and what would time out
  };
  const std::vector<tc> cases = {
      // git was ended, not waited for.
      {"clone", [](const std::string& path) { return path.rfind("/repo.git", 0) == 0; },
       [this](job& j) { j.repoUrl = baseUrl(*plane) + "/repo.git"; }, 60s},
      // Below the exchange's own 30-second limit: abandoned, not timed out.
      {"upload", [](const std::string& path) { return path == "/api/agents/jobs/upload/artifacts"; },
       [](job& j) {
         j.steps = {{"make", "echo built > out.txt"}};
         j.artifactPaths = {"out.txt"};
       },
       20s},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.id);
    auto asked = std::make_shared<std::atomic<bool>>(false);  // outlives the case: the plane keeps the override
    setOverride(*plane, [asked, hangs = c.hangs](const recordedRequest& r) -> std::optional<devReply> {
      if (!hangs(r.path)) return std::nullopt;
      *asked = true;
      devReply hang;
      hang.delayMs = 120000;
      return hang;
    });
    job j = makeJob(c.id, {{"never", "echo never"}});
    c.edit(j);
    stopHandle stop = newStopSource();
    std::thread stopper([&] {
      while (!*asked) std::this_thread::sleep_for(5ms);
      triggerStop(stop, "SIGTERM");
    });
    const auto started = std::chrono::steady_clock::now();
    runJob(cfg, agentToken(*plane), j, stop);
    stopper.join();
    expectStopped(c.id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound);
  }
}

// A stop that came before the job runs nothing: the log holds only the closing line.
TEST_F(JobStopTest, StopBeforeTheJobRunsNothing) {
  const std::string id = "early";
  stopHandle stop = newStopSource();
  EXPECT_TRUE(triggerStop(stop, "SIGTERM"));
  EXPECT_FALSE(triggerStop(stop, "SIGINT"));
  EXPECT_EQ(stopName(stop), "SIGTERM");
  runJob(cfg, agentToken(*plane), makeJob(id, {{"never", "echo never"}}), stop);
  expectStopped(id);
  EXPECT_EQ(logText(*plane, id), "\n[Ferrolux] FAILED: agent stopped by SIGTERM\n");
  EXPECT_FALSE(std::filesystem::exists(cfg.stateDir + "/work"));
}

}  // namespace
}  // namespace fx
