// The real agent against a hostile control plane and hostile repositories: replies and pipeline files
// far too large, redirects that lead elsewhere. The agent must refuse them with a clear line, keep its
// memory bounded, never abort, and go on with the next job.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string claimPath = "/api/agents/jobs/claim";

// A field of /proc/<pid>/status in kB (VmHWM: the peak resident set), or -1.
long statusKb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// A claim reply of the job list's form whose steps are all "{}": `bytes` long.
std::string emptyStepsReply(size_t bytes) {
  std::string body = R"({"buildId":"flood","steps":[)";
  body.reserve(bytes + 8);
  while (body.size() + 6 < bytes) body += "{},";
  body += "{}]}";
  return body;
}

std::vector<std::string> agentArgs(const devPlane& dp, const std::string& stateDir) {
  return {"-url", baseUrl(dp), "-state-dir", stateDir, "-executor", "shell", "-name", "hostile"};
}

void saveToken(const std::string& stateDir, const std::string& token) {
  fs::create_directories(stateDir);
  std::ofstream(stateDir + "/agent.token") << token;
}

// Claim replies of 60 MB (20 million empty steps) and of 15 MiB of empty steps (5 million values),
// a pipeline file of 64 MB of zero bytes in the repository, and a pipeline-file reply of 60 MB: each
// is refused with a line that says so, the agent stays well under the memory such inputs took to
// decode, and the jobs after them run.
TEST(HostilePlaneTest, OversizedRepliesAndPipelineFilesAreRefused) {
  tempDir dir;
  const std::string smallRepo = makeOriginRepo(dir.str() + "/small");
  pushToOrigin(dir.str() + "/small", "printf 'steps:\\n  - run: echo from yaml\\n' > .ferrolux.yml");
  const std::string bigRepo = makeOriginRepo(dir.str() + "/big");
  pushToOrigin(dir.str() + "/big", "head -c 67108864 /dev/zero > .ferrolux.yml");

  auto withYaml = [](job j) {
    json m = claimJson(j);
    m["useRepoYaml"] = true;
    return m;
  };
  devPlaneOptions opts;
  opts.agentToken = "agent-token";
  opts.jobs = {withYaml(shellJob("big-file", {{"own", "echo own steps ran"}}, bigRepo)),
               withYaml(shellJob("big-reply", {{"own", "echo own steps ran"}}, smallRepo)),
               claimJson(shellJob("after", {{"s", "echo still here"}}, smallRepo))};
  devPlaneHandle plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(plane);

  const std::string sixtyMB = emptyStepsReply(60u << 20);
  const std::string manyValues = emptyStepsReply(15u << 20);
  const std::string hugeParsed = R"({"parsed":{"steps":[{"run":"echo from the plane"}],"pad":")" +
                                 std::string(60u << 20, 'p') + "\"}}";
  auto floods = std::make_shared<std::atomic<int>>(0);
  setOverride(*plane, [&, floods](const recordedRequest& r) -> std::optional<devReply> {
    devReply d;
    if (r.path == claimPath) {
      int n = floods->fetch_add(1);
      if (n == 0) d.body = sixtyMB;
      if (n == 1) d.body = manyValues;
      if (n < 2) return d;
    }
    if (r.path == "/api/agents/jobs/big-reply/yaml") {
      d.body = hugeParsed;
      return d;
    }
    return std::nullopt;
  });

  const std::string state = dir.str() + "/state";
  saveToken(state, "agent-token");
  auto agent = startAgent(agentArgs(*plane, state), minimalEnvironment(dir.str()));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForCompletion(*plane, "after", 120s)) << logText(*agent);

  const std::string log = logText(*agent);
  EXPECT_NE(log.find("claim: POST /api/agents/jobs/claim: reply of more than 16 MiB refused\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("claim: json: more than 500000 values\n"), std::string::npos) << log;
  EXPECT_NE(log.find("pipeline file: POST /api/agents/jobs/big-reply/yaml: reply of more than 16 MiB refused\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(completions(*plane, "flood").empty());

  // The repository's file is not sent at all; the job runs its own steps.
  EXPECT_TRUE(pipelineFiles(*plane, "big-file").empty());
  const std::string bigLog = logText(*plane, "big-file");
  EXPECT_NE(bigLog.find("[YAML] .ferrolux.yml is larger than 1 MiB (67108864 bytes): not sent, the job runs its "
                        "own steps\n"),
            std::string::npos)
      << bigLog;
  EXPECT_NE(bigLog.find("own steps ran\n"), std::string::npos) << bigLog;
  // The plane's oversized reply changes nothing: the job's own steps run.
  size_t yamlPosts = 0;
  for (const auto& r : requests(*plane)) yamlPosts += r.path == "/api/agents/jobs/big-reply/yaml";
  EXPECT_EQ(yamlPosts, 1u);
  const std::string replyLog = logText(*plane, "big-reply");
  EXPECT_NE(replyLog.find("own steps ran\n"), std::string::npos) << replyLog;
  EXPECT_EQ(replyLog.find("from the plane"), std::string::npos) << replyLog;
  for (const char* id : {"big-file", "big-reply", "after"}) {
    auto done = completions(*plane, id);
    ASSERT_EQ(done.size(), 1u) << id;
    EXPECT_EQ(done[0]["status"], "PASSED") << id << ": " << done[0].dump();
  }

  // Decoding the 60 MB claim took 2.7 GB and the 64 MB pipeline file 600 MB once; what is left is the
  // reading of one 16 MiB body and of at most 500,000 values. Instrumented builds keep memory of
  // their own.
  const long peakKb = statusKb(agent->pid, "VmHWM");
  ASSERT_GT(peakKb, 0);
  if (!sanitizedBuild) {
    EXPECT_LT(peakKb, 192 * 1024) << "peak resident set of the agent";
  }
  RecordProperty("agent_peak_rss_kb", std::to_string(peakKb));
  EXPECT_FALSE(waitExit(*agent, 0ms)) << "the agent ended";
}

// A register reply past the limit is a stop at start-up with the reason, not an abort, and nothing is
// saved.
TEST(HostilePlaneTest, AnOversizedRegisterReplyStopsTheStartWithItsReason) {
  tempDir dir;
  devPlaneOptions opts;
  opts.registrationToken = "reg-token";
  devPlaneHandle plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(plane);
  const std::string huge = R"({"token":")" + std::string(40u << 20, 't') + "\"}";
  setOverride(*plane, [&](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path != "/api/agents/register") return std::nullopt;
    devReply d;
    d.body = huge;
    return d;
  });
  const std::string state = dir.str() + "/state";
  std::vector<std::string> args = agentArgs(*plane, state);
  args.insert(args.end(), {"-registration-token", "reg-token"});
  auto agent = startAgent(args, minimalEnvironment(dir.str()));
  ASSERT_TRUE(agent);
  EXPECT_EQ(waitExit(*agent, 60s), 1) << logText(*agent);
  EXPECT_NE(logText(*agent).find("register: POST /api/agents/register: reply of more than 16 MiB refused\n"),
            std::string::npos)
      << logText(*agent);
  EXPECT_FALSE(fs::exists(state + "/agent.token"));
}

}  // namespace
}  // namespace fx::test
