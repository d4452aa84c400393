// One job's road, run in-process against the local control plane, with real git repositories and
// real step processes (shell executor).
#include "job/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent/lifecycle.h"
#include "devplane/devplane.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/shell_output.h"
#include "support/short_waits.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct RunnerTest : ::testing::Test {
  test::tempDir dir;
  devPlaneHandle plane;
  config cfg;
  std::string repoUrl;
  std::string sha;

  void SetUp() override {
    devPlaneOptions opts;
    plane = startDevPlane(opts);
    ASSERT_TRUE(plane);
    cfg = test::shellAgentConfig(*plane, dir.str() + "/state");
    cfg.stepTimeout = 30s;
    cfg.memory = "2g";
    cfg.cpus = "2";
    repoUrl = test::makeOriginRepo(dir.str());
    sha = test::shellOutput("git -C " + dir.str() + "/seed rev-parse HEAD");
    ASSERT_EQ(sha.size(), 40u);
  }

  job makeJob(const std::string& id, std::vector<step> steps) {
    job j = test::shellJob(id, std::move(steps), repoUrl);
    j.buildNumber = 7;
    return j;
  }
  std::string log(const std::string& id) { return logText(*plane, id); }
  json complete(const std::string& id) {
    auto c = completions(*plane, id);
    return c.empty() ? json() : c.back();
  }
  std::string completeRaw(const std::string& id) {
    for (auto& r : requests(*plane)) {
      if (r.path == "/api/agents/jobs/" + id + "/complete") return r.body;
    }
    return "";
  }
  bool workDirGone(const std::string& id) { return !std::filesystem::exists(cfg.stateDir + "/work/" + id); }
};

// The log with step timings replaced by "T", for exact comparison.
std::string withoutTimings(std::string log) {
  return std::regex_replace(log, std::regex(R"(done in [0-9.]+(ns|µs|ms|s|m))"), "done in T");
}

TEST_F(RunnerTest, APassingJobLogsEveryLineAndReports) {
  job j = makeJob("b1", {{"greet", "echo hi; echo oops >&2"}, {"", "test -f README"}});
  runJob(cfg, agentToken(*plane), j);
  std::string l = withoutTimings(log("b1"));
  std::string head = "[Ferrolux] Build #7 for web on agent agent-1 (linux, executor=shell)\n[Git] Cloning " + repoUrl +
                     " (branch main)\n";
  EXPECT_EQ(l.rfind(head, 0), 0u) << l;
  EXPECT_NE(l.find("[Git] Checked out " + sha + "\n\n--- Step 1/2: greet ---\n"), std::string::npos) << l;
  EXPECT_NE(l.find("hi\n"), std::string::npos);
  EXPECT_NE(l.find("oops\n"), std::string::npos);
  EXPECT_NE(l.find("--- Step 1 done in T ---\n\n--- Step 2/2: test -f README ---\n--- Step 2 done in T ---\n"),
            std::string::npos)
      << l;
  EXPECT_TRUE(hasSuffix(l, "\n[Ferrolux] All steps passed.\n")) << l;
  EXPECT_EQ(completeRaw("b1"), R"({"commitSha":")" + sha + R"(","error":"","secretFindings":null,"status":"PASSED"})");
  EXPECT_TRUE(workDirGone("b1"));
}

TEST_F(RunnerTest, AFailingStepEndsTheBodyAndIsMaskedInTheReport) {
  job j = makeJob("b2", {{"use tok-4567", "echo using tok-4567; exit 3"}, {"never", "echo never"}});
  j.secrets = {{"TOKEN", "tok-4567"}};
  runJob(cfg, agentToken(*plane), j);
  std::string l = log("b2");
  EXPECT_NE(l.find("\n--- Step 1/2: use *** ---\nusing ***\n\n[Ferrolux] FAILED: step 1 (use ***) failed: exit status "
                   "3\n"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("never"), std::string::npos);
  EXPECT_EQ(l.find("tok-4567"), std::string::npos);
  json c = complete("b2");
  EXPECT_EQ(c["status"], "FAILED");
  EXPECT_EQ(c["error"], "step 1 (use ***) failed: exit status 3");
  EXPECT_EQ(c["commitSha"], sha);
}

TEST_F(RunnerTest, ATimedOutStep) {
  cfg.stepTimeout = 1500ms;
  job j = makeJob("b3", {{"", "sleep 20"}});
  runJob(cfg, agentToken(*plane), j);
  EXPECT_EQ(complete("b3")["error"], "step 1 (sleep 20) failed: timed out after 1.5s");
  EXPECT_NE(log("b3").find("\n[Ferrolux] FAILED: step 1 (sleep 20) failed: timed out after 1.5s\n"), std::string::npos);
}

TEST_F(RunnerTest, ACancelledJobEndsItsStepTree) {
  std::string pidFile = dir.str() + "/bg.pid";
  devPlaneOptions opts;
  // The reply to the chunk that shows the background child started asks for cancellation (a count
  // of chunks could cancel before the step got that far on a busy machine).
  opts.cancelOnText["b4"] = "background child started";
  plane = startDevPlane(opts);
  cfg.apiURL = baseUrl(*plane);
  job j = makeJob("b4", {{"long", "sleep 60 & echo $! > " + pidFile + "; echo background child started; wait"},
                         {"after", "echo after"}});
  auto started = std::chrono::steady_clock::now();
  runJob(cfg, agentToken(*plane), j);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  json c = complete("b4");
  EXPECT_EQ(c["status"], "CANCELLED");
  EXPECT_EQ(c["error"], "cancelled by user");
  std::string l = log("b4");
  EXPECT_TRUE(hasSuffix(l, "\n[Ferrolux] CANCELLED: cancelled by user\n")) << l;
  EXPECT_EQ(l.find("after"), std::string::npos);
  const int pid = test::pidInFile(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::processEndsWithin(pid, 5s)) << "the step's background child outlived the cancelled job";
  EXPECT_TRUE(workDirGone("b4"));
}

// The agent heartbeats on a thread of its own while the claim loop runs a job: both share the HTTP
// client, the agent log and the settings. Run with ThreadSanitizer this is where they would race.
TEST_F(RunnerTest, HeartbeatsGoOnBesideARunningJob) {
  const std::string token = agentToken(*plane);
  std::atomic<bool> jobDone{false};
  std::atomic<int> beats{0};
  std::thread heart([&] {
    while (!jobDone.load()) {
      heartbeat(cfg, token);
      beats++;
      std::this_thread::sleep_for(20ms);
    }
  });
  job j = makeJob("b8", {{"chatty", "for i in 1 2 3 4 5 6 7 8; do echo out $i; echo err $i >&2; sleep 0.1; done"},
                         {"", "echo second"}});
  runJob(cfg, token, j);
  jobDone = true;
  heart.join();

  EXPECT_EQ(complete("b8")["status"], "PASSED");
  EXPECT_NE(log("b8").find("out 8\n"), std::string::npos);
  int seen = 0;
  for (auto& r : requests(*plane)) seen += r.path == "/api/agents/heartbeat";
  EXPECT_GE(beats.load(), 2);
  EXPECT_EQ(seen, beats.load());
}

TEST_F(RunnerTest, UnsafeBuildIdsRunNothing) {
  const std::vector<std::string> ids = {"", ".", "..", "../x", "a/b", std::string(129, 'a'), "b\xc3\xa9"};
  for (const std::string& id : ids) {
    job j = makeJob(id, {{"", "echo should-not-run"}});
    runJob(cfg, agentToken(*plane), j);
    std::string want = "unsafe buildId \"" + id + "\"";
    auto c = completions(*plane, id);
    ASSERT_FALSE(c.empty()) << id;
    EXPECT_EQ(c.back()["status"], "FAILED");
    EXPECT_EQ(c.back()["error"], want);
    EXPECT_EQ(logText(*plane, id), "\n[Ferrolux] FAILED: " + want + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(cfg.stateDir + "/work"));
  // The id travels as one escaped path segment.
  bool escaped = false;
  for (auto& r : requests(*plane)) escaped |= r.path == "/api/agents/jobs/..%2Fx/complete";
  EXPECT_TRUE(escaped);
}

TEST_F(RunnerTest, CheckoutFailureAndEmptySteps) {
  job bad = makeJob("b5", {{"", "echo x"}});
  bad.branch = "-x";
  runJob(cfg, agentToken(*plane), bad);
  EXPECT_EQ(log("b5"),
            "[Ferrolux] Build #7 for web on agent agent-1 (linux, executor=shell)\n\n[Ferrolux] FAILED: "
            "checkout failed: unsafe branch name \"-x\"\n");
  EXPECT_EQ(complete("b5")["commitSha"], "");

  job none = makeJob("b6", {});
  runJob(cfg, agentToken(*plane), none);
  EXPECT_EQ(complete("b6")["status"], "PASSED");
  EXPECT_EQ(log("b6").find("--- Step"), std::string::npos);
}

TEST_F(RunnerTest, AnUnexpectedFaultFailsTheJobAndCleansUp) {
  const stageProbe failingStep = [](std::string_view stage) {
    if (stage == "step") throw std::runtime_error("boom");
  };
  job j = makeJob("b7", {{"", "echo x"}});
  testRunJob(cfg, agentToken(*plane), j, nullptr, failingStep);
  json c = complete("b7");
  EXPECT_EQ(c["status"], "FAILED");
  EXPECT_EQ(c["error"], "agent panic: boom");
  EXPECT_EQ(c["commitSha"], sha);
  EXPECT_TRUE(workDirGone("b7"));
}

TEST_F(RunnerTest, TheGateBlocksWithItsFindings) {
  test::pushToOrigin(dir.str(), "mkdir -p config && echo x > config/.env && echo 'key AKIAABCDEFGHIJKLMNOP' > app.txt");
  job j = makeJob("b8", {{"", "echo never"}});
  j.secretGate = true;
  j.cachePaths = {"node_modules"};
  j.pipelineId = "p1";
  runJob(cfg, agentToken(*plane), j);
  std::string l = log("b8");
  EXPECT_NE(l.find(
                "[Security Gate] Scanning workspace for leaked secrets...\n[Security Gate]   app.txt: AWS Access Key\n"
                "[Security Gate]   config/.env: Sensitive file committed\n\n[Ferrolux] FAILED: Secret Leak Gate "
                "blocked build: 2 finding(s)\n"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("[Cache]"), std::string::npos);
  EXPECT_EQ(l.find("--- Step"), std::string::npos);
  json c = complete("b8");
  ASSERT_TRUE(c["secretFindings"].is_array());
  EXPECT_EQ(c["secretFindings"].size(), 2u);
  EXPECT_EQ(c["secretFindings"][0]["file"], "app.txt");
  EXPECT_EQ(c["secretFindings"][0]["line"], 1);
}

TEST_F(RunnerTest, TheReportIsTriedFiveTimesWithGrowingPauses) {
  setOverride(*plane, [](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path == "/api/agents/jobs/b9/complete") return devReply{503, "busy", "text/plain", {}, 0, false, false};
    return std::nullopt;
  });
  job j = makeJob("b9", {});
  cfg.waits = test::shortWaits();
  runJob(cfg, agentToken(*plane), j);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& r : requests(*plane)) {
    if (r.path == "/api/agents/jobs/b9/complete") at.push_back(r.arrival);
  }
  ASSERT_EQ(at.size(), 5u);
  for (int n = 1; n < 5; n++) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[n] - at[n - 1]).count();
    EXPECT_GE(gap, test::shortened(2000 * n - 100)) << n;
    EXPECT_LT(gap, test::shortenedBound(2000 * n + 1500)) << n;
  }
}

}  // namespace
}  // namespace fx
