// The real agent runs a claimed job while its heartbeat task talks to the control plane on another
// thread: the heartbeat is answered slowly and with a failure, so that its request and its log line
// fall in the middle of the job's checkout, steps and log stream.
#include <gtest/gtest.h>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;

TEST(JobBesideHeartbeatTest, AFailingSlowHeartbeatLeavesTheJobAlone) {
  tempDir dir;
  const std::string d = dir.str();
  const std::string repoUrl = makeOriginRepo(d);

  devPlaneOptions opts;
  opts.registrationToken = "reg-1";
  job j = shellJob(
      "hb1", {{"count", "for i in 1 2 3 4 5 6 7 8 9 10; do echo line $i tok-31337; echo err $i >&2; sleep 0.2; done"}},
      repoUrl);
  j.buildNumber = 3;
  j.secrets = {{"TOKEN", "tok-31337"}};
  opts.jobs.push_back(claimJson(j));
  devPlaneHandle plane = startDevPlane(opts);
  ASSERT_TRUE(plane);
  setOverride(*plane, [](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path != "/api/agents/heartbeat") return std::nullopt;
    devReply slow;
    slow.status = 500;
    slow.delayMs = 1000;
    return slow;
  });

  auto agent = startAgent({"-url", baseUrl(*plane), "-state-dir", d + "/state", "-executor", "shell", "-name",
                           "agent-1", "-registration-token", "reg-1"},
                          minimalEnvironment(d));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForCompletion(*plane, "hb1", 60s)) << logText(*agent);
  EXPECT_EQ(completions(*plane, "hb1").back()["status"], "PASSED") << logText(*agent);
  ASSERT_TRUE(waitForLogLine(*agent, "heartbeat: ", 10s)) << logText(*agent);
  std::string log = logText(*plane, "hb1");
  EXPECT_NE(log.find("line 10 ***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-31337"), std::string::npos) << log;
  EXPECT_EQ(waitExit(*agent, 100ms), std::nullopt) << "the agent ended: " << logText(*agent);
}

}  // namespace
}  // namespace fx::test
