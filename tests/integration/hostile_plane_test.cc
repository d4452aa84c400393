// The real agent against a hostile control plane and hostile repositories: replies and pipeline files
// far too large, redirects that lead elsewhere. The agent must refuse them with a clear line, keep its
// memory bounded, never abort, and go on with the next job.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/sanitizer.h"
#include "support/short_waits.h"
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
  // The two refused claims are followed by the pause of a failed claim, shortened.
  auto agent = startAgent(agentArgs(*plane, state), withShortWaits(minimalEnvironment(dir.str())));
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

// Secrets in the agent's own texts and in what a step prints: a secret that holds another is hidden
// whole, a quoted one in an error text is hidden in its quoted form, and the common encodings of a
// value are hidden too.
TEST(HostilePlaneTest, NoPieceOfASecretReachesTheLogOrTheReport) {
  tempDir dir;
  const std::string repo = makeOriginRepo(dir.str());
  const std::map<std::string, std::string> secrets = {{"A_P", "passw0rd"},
                                                      {"B_L", "passw0rd-and-more-LONGER"},
                                                      {"Q", "pa\"ss\\w0rd"}};
  job quoted = shellJob("quoted", {{"s", "true"}}, repo);
  quoted.branch = "rel-pa\"ss\\w0rd";
  quoted.secrets = secrets;
  job printed = shellJob("printed", {{"s", "echo \"$B_L\"; echo \"$B_L\" | base64; echo \"$A_P\"; exit 3"}}, repo);
  printed.secrets = secrets;
  devPlaneOptions opts;
  opts.agentToken = "agent-token";
  opts.jobs = {claimJson(quoted), claimJson(printed)};
  devPlaneHandle plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(plane);
  const std::string state = dir.str() + "/state";
  saveToken(state, "agent-token");
  auto agent = startAgent(agentArgs(*plane, state), minimalEnvironment(dir.str()));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForCompletion(*plane, "printed", 60s)) << logText(*agent);

  auto q = completions(*plane, "quoted");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["error"], "checkout failed: unsafe branch name \"rel-***\"");
  EXPECT_NE(logText(*plane, "quoted").find("unsafe branch name \"rel-***\"\n"), std::string::npos)
      << logText(*plane, "quoted");
  auto p = completions(*plane, "printed");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["error"], "step 1 (s) failed: exit status 3");
  const std::string log = logText(*plane, "printed");
  EXPECT_NE(log.find("\n***\n***\n***\n"), std::string::npos) << log;
  for (const std::string& piece : {std::string("LONGER"), std::string("w0rd"), std::string("cGFzc3cwcmQ")}) {
    EXPECT_EQ(log.find(piece), std::string::npos) << piece << " in\n" << log;
  }
}

// The register message answered with redirects: every target must pass the URL policy of -url, and
// one that would send the registration token again goes to the same origin only. A refused redirect
// stops the start with the reason; the other host hears nothing and no token is saved.
TEST(HostilePlaneTest, RegisterRedirectsPassTheURLPolicy) {
  // Another host on loopback, one the agent refuses for plain http.
  devPlaneOptions otherOpts;
  otherOpts.host = "127.0.0.2";
  otherOpts.registrationToken = "reg-token";
  otherOpts.agentToken = "planted-token";
  devPlaneHandle other = startDevPlane(std::move(otherOpts));
  ASSERT_TRUE(other);
  const std::string otherURL = "http://127.0.0.2:" + std::to_string(port(*other)) + "/api/agents/register";

  struct row {
    std::string name;
    int status;
    std::function<std::string(int selfPort)> location;
    std::string wantLog;     // after "register: " + the request's operation and URL
    std::string savedToken;  // "" for a refused start
  };
  const std::vector<row> table = {
      {"307 to another host", 307, [&](int) { return otherURL; },
       "refused redirect: refusing insecure control plane URL \"" + otherURL + "\": use https://", ""},
      {"301 to another host", 301, [&](int) { return otherURL; },
       "refused redirect: refusing insecure control plane URL \"" + otherURL + "\": use https://", ""},
      {"308 to another origin", 308,
       [](int self) { return "http://localhost:" + std::to_string(self) + "/api/agents/register-moved"; },
       "refused redirect: 308 would send the request body again to another origin, \"http://localhost:", ""},
      {"307 on the same origin", 307, [](int) { return std::string("/api/agents/register-moved"); }, "", "moved-token"},
  };
  std::vector<std::thread> runs;
  for (const row& r : table) {
    runs.emplace_back([&, r] {
      tempDir dir;
      devPlaneOptions opts;
      opts.registrationToken = "reg-token";
      devPlaneHandle plane = startDevPlane(std::move(opts));
      ASSERT_TRUE(plane) << r.name;
      const int self = port(*plane);
      setOverride(*plane, [&](const recordedRequest& q) -> std::optional<devReply> {
        devReply d;
        if (q.path == "/api/agents/register") {
          d.status = r.status;
          d.headers = {{"Location", r.location(self)}};
          return d;
        }
        if (q.path == "/api/agents/register-moved") {
          d.body = q.body.find("\"registrationToken\":\"reg-token\"") != std::string::npos
                       ? R"({"token":"moved-token"})"
                       : R"({})";
          return d;
        }
        return std::nullopt;
      });
      const std::string state = dir.str() + "/state";
      std::vector<std::string> args = agentArgs(*plane, state);
      args.insert(args.end(), {"-registration-token", "reg-token"});
      auto agent = startAgent(args, minimalEnvironment(dir.str()));
      ASSERT_TRUE(agent) << r.name;
      if (r.savedToken.empty()) {
        EXPECT_EQ(waitExit(*agent, 60s), 1) << r.name << "\n" << logText(*agent);
        const std::string want = "register: Post \"" + baseUrl(*plane) + "/api/agents/register\": " + r.wantLog;
        EXPECT_NE(logText(*agent).find(want), std::string::npos) << r.name << "\n" << logText(*agent);
        EXPECT_FALSE(fs::exists(state + "/agent.token")) << r.name;
      } else {
        ASSERT_TRUE(waitForLogLine(*agent, "online as", 60s)) << r.name << "\n" << logText(*agent);
        std::ifstream in(state + "/agent.token");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), r.savedToken) << r.name;
      }
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_TRUE(requests(*other).empty()) << "the other host was reached";
}

// A claim redirected to a host the agent refuses: the agent token never goes there, the claim fails
// with the reason, and the agent goes on claiming.
TEST(HostilePlaneTest, AClaimRedirectedElsewhereIsRefused) {
  devPlaneOptions otherOpts;
  otherOpts.host = "127.0.0.2";
  otherOpts.requireAuth = false;
  devPlaneHandle other = startDevPlane(std::move(otherOpts));
  ASSERT_TRUE(other);
  const std::string otherURL = "http://127.0.0.2:" + std::to_string(port(*other)) + claimPath;

  tempDir dir;
  devPlaneOptions opts;
  opts.agentToken = "agent-token";
  devPlaneHandle plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(plane);
  setOverride(*plane, [&](const recordedRequest& q) -> std::optional<devReply> {
    if (q.path != claimPath) return std::nullopt;
    devReply d;
    d.status = 302;
    d.headers = {{"Location", otherURL}};
    return d;
  });
  const std::string state = dir.str() + "/state";
  saveToken(state, "agent-token");
  auto agent = startAgent(agentArgs(*plane, state), minimalEnvironment(dir.str()));
  ASSERT_TRUE(agent);
  const std::string want = "claim: Post \"" + baseUrl(*plane) + claimPath +
                           "\": refused redirect: refusing insecure control plane URL \"" + otherURL +
                           "\": use https://";
  ASSERT_TRUE(waitForLogLine(*agent, want, 60s)) << logText(*agent);
  EXPECT_TRUE(requests(*other).empty());
  EXPECT_FALSE(waitExit(*agent, 0ms));
}

}  // namespace
}  // namespace fx::test
