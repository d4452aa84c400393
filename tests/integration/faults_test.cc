// The real agent against a control plane that misbehaves: failing statuses, slow replies, broken
// connections, bodies that are cut short, not JSON or very large, redirect loops, and a plane that
// goes away and comes back. The agent must keep running, keep to the protocol's retry schedules,
// report the right outcome, and leave the accepted log chunks in a sound seq order.
//
// Each test runs its variants side by side, one control plane and one agent each, so that the
// protocol's own pauses are waited out once per test rather than once per variant. The agents run
// with their waits on the control plane shortened (support/short_waits.h): every pause and limit
// below is the protocol's, in milliseconds, passed through shortened().
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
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
using clk = std::chrono::steady_clock;

const std::string claimPath = "/api/agents/jobs/claim";
const std::string heartbeatPath = "/api/agents/heartbeat";
std::string logsPath(const std::string& id) { return "/api/agents/jobs/" + id + "/logs"; }
std::string completePath(const std::string& id) { return "/api/agents/jobs/" + id + "/complete"; }

long long msBetween(clk::time_point a, clk::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

json makeJob(const std::string& id, const std::string& repoUrl, const std::string& script) {
  job j = shellJob(id, {{"s", script}}, repoUrl);
  j.pipelineName = "faults";
  return claimJson(j);
}

// Runs each scenario on a thread of its own and waits for all of them.
void runSideBySide(const std::vector<std::function<void()>>& scenarios) {
  std::vector<std::thread> threads;
  for (const auto& s : scenarios) threads.emplace_back(s);
  for (auto& t : threads) t.join();
}

// One control plane and one agent with a saved token (no registration).
struct rig {
  tempDir dir;
  devPlaneHandle plane;
  std::unique_ptr<childProcess> agent;
  int planePort = 0;

  explicit rig(std::vector<json> jobs = {}, devOverride fn = nullptr) {
    devPlaneOptions opts;
    opts.agentToken = "agent-token";
    opts.jobs = std::move(jobs);
    plane = startDevPlane(std::move(opts));
    if (plane) {
      planePort = port(*plane);
      if (fn) setOverride(*plane, std::move(fn));
    }
  }
  std::string stateDir() const { return dir.str() + "/state"; }
  bool start(std::vector<std::string> extra = {}) {
    if (!plane) return false;
    std::filesystem::create_directories(stateDir());
    std::ofstream(stateDir() + "/agent.token") << "agent-token";
    std::vector<std::string> args = {"-url",      baseUrl(*plane), "-state-dir", stateDir(),
                                     "-executor", "shell",         "-name",      "faulty"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent = startAgent(args, withShortWaits(minimalEnvironment(dir.str())));
    return agent != nullptr;
  }
  // Stops the plane and starts a fresh one on the same port.
  bool restartPlane(std::vector<json> jobs = {}) {
    plane.reset();
    devPlaneOptions opts;
    opts.agentToken = "agent-token";
    opts.port = planePort;
    opts.jobs = std::move(jobs);
    for (int i = 0; i < 50; i++) {
      plane = startDevPlane(opts);
      if (plane) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool agentRunning() { return agent && !waitExit(*agent, 0ms); }
  std::vector<recordedRequest> sent(const std::string& path) const {
    std::vector<recordedRequest> out;
    for (auto& r : requests(*plane))
      if (r.path == path && r.handled) out.push_back(r);
    return out;
  }
  bool waitSent(const std::string& path, std::chrono::milliseconds timeout) {
    return waitForRequest(
        *plane, [&](const recordedRequest& r) { return r.path == path; }, timeout);
  }
  bool waitComplete(const std::string& id, std::chrono::milliseconds timeout) {
    return waitForCompletion(*plane, id, timeout);
  }
};

// A fault that answers the first `times` requests on `path` (all when negative) that `match` accepts.
devOverride faultOn(std::string path, int times, devReply reply,
                    std::function<bool(const recordedRequest&)> match = nullptr) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path != path || (match && !match(r))) return std::nullopt;
    if (times >= 0 && count->fetch_add(1) >= times) return std::nullopt;
    return reply;
  };
}

devReply status(int code, std::string body = "") {
  devReply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}
devReply reset(std::string body) {
  devReply r;
  r.body = std::move(body);
  r.resetConnection = true;
  return r;
}
devReply redirectToSelf(const std::string& path) {
  devReply r;
  r.status = 307;
  r.headers = {{"Location", path}};
  return r;
}
devReply delayed(int ms, bool handleAsUsual) {
  devReply r;
  r.delayMs = ms;
  r.handleAsUsual = handleAsUsual;
  return r;
}
// 100 MB of valid JSON with the interesting member at its end.
devReply huge(const std::string& head, const std::string& tail) {
  devReply r;
  r.body = head;
  r.body.append(100u << 20, 'x');
  r.body += tail;
  return r;
}

int64_t seqOf(const recordedRequest& r) {
  json b = json::parse(r.body, nullptr, false);
  return b.is_object() && b.contains("seq") && b["seq"].is_number_integer() ? b["seq"].get<int64_t>() : -1;
}

// One attempt of an exchange makes at most this many requests: the first and the 10 redirects that
// the agent follows.
constexpr int requestsPerRedirectLoop = 11;

// The log chunks of one build as the agent sent them and the plane kept them: every attempt of a
// seq carries the same text, a seq is tried at most 3 times, the seqs tried run from 0 without a
// hole, and a seq that the plane never accepted was given up after exactly 3 attempts.
void expectSoundChunks(const devPlane& dp, const std::string& id, const std::string& what) {
  std::map<int64_t, std::vector<std::string>> attempts;
  // A request that follows a redirect belongs to the same attempt, up to the agent's last redirect.
  struct chain {
    bool redirected = false;  // the last request of the seq was answered with a redirect
    int requests = 0;         // requests of the seq's current attempt
  };
  std::map<int64_t, chain> chains;
  for (auto& r : requests(dp)) {
    if (r.path != logsPath(id)) continue;
    json b = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(b.is_object() && b["seq"].is_number_integer() && b["text"].is_string()) << what << ": " << r.body;
    int64_t seq = b["seq"].get<int64_t>();
    std::string text = b["text"].get<std::string>();
    chain& c = chains[seq];
    if (!c.redirected || c.requests >= requestsPerRedirectLoop) {
      attempts[seq].push_back(text);
      c.requests = 1;
    } else {
      EXPECT_EQ(text, attempts[seq].front()) << what << ": seq " << seq << " reused for another text";
      c.requests++;
    }
    c.redirected = r.replyStatus >= 300 && r.replyStatus < 400;
  }
  std::set<int64_t> accepted;
  for (auto& [seq, text] : logChunks(dp, id)) accepted.insert(seq);
  int64_t expect = 0;
  for (auto& [seq, texts] : attempts) {
    EXPECT_EQ(seq, expect++) << what << ": a seq was skipped without being tried";
    EXPECT_LE(texts.size(), 3u) << what << ": seq " << seq;
    for (auto& t : texts) EXPECT_EQ(t, texts.front()) << what << ": seq " << seq << " reused for another text";
    if (!accepted.count(seq)) {
      EXPECT_EQ(texts.size(), 3u) << what << ": seq " << seq << " dropped early";
    }
  }
}

// Arrival times of the attempts of one seq.
std::vector<clk::time_point> attemptTimes(const devPlane& dp, const std::string& id, int64_t seq) {
  std::vector<clk::time_point> out;
  for (auto& r : requests(dp))
    if (r.path == logsPath(id) && seqOf(r) == seq) out.push_back(r.arrival);
  return out;
}

struct faultCase {
  std::string name;
  devReply reply;
  int requestsPerAttempt = 1;  // a redirect loop makes requestsPerRedirectLoop requests of one attempt
  std::string logText;         // what the agent log must show for the failed exchange (may be empty)
  bool heavy = false;          // the agent has work of its own with the reply (reading 100 MB, say)
};

// An upper bound for the gap from a failed exchange to the next attempt, which the protocol's pause
// pauseMs would keep below boundMs: shortened, and for a heavy reply with the room that the agent's
// own work had before, which no shortening makes shorter.
long long gapBound(const faultCase& c, long long pauseMs, long long boundMs) {
  return c.heavy ? (shortened(pauseMs) + boundMs - pauseMs) * timeStretch : shortenedBound(boundMs);
}

// The faults that make one exchange fail, for a message whose reply is decoded.
std::vector<faultCase> exchangeFaults(const std::string& path, const std::string& hugeHead,
                                      const std::string& hugeTail) {
  return {
      {"500 empty", status(500), 1, "POST " + path + ": 500 \n"},
      {"500 body", status(500, "  internal trouble \n"), 1, "POST " + path + ": 500 internal trouble\n"},
      {"502 empty", status(502), 1, "POST " + path + ": 502 \n"},
      {"502 html", status(502, "<html>bad gateway</html>"), 1, "POST " + path + ": 502 <html>bad gateway</html>\n"},
      {"503 empty", status(503), 1, "POST " + path + ": 503 \n"},
      {"503 json", status(503, R"({"error":"busy"})"), 1,
       "POST " + path +
           R"(: 503 {"error":"busy"})"
           "\n"},
      {"truncated", status(200, R"({"buildId":"x","steps":[{"run")"), 1, ""},
      {"not json", status(200, "<html>hello</html>"), 1, ""},
      {"empty 200", status(200), 1, ""},
      {"reset", reset(R"({"buildId":"x","cancel":false})"), 1, ""},
      {"redirect loop", redirectToSelf(path), requestsPerRedirectLoop, ""},
      {"100 MB", huge(hugeHead, hugeTail), 1, "", true},
      {"nested 100000 deep", status(200, std::string(100000, '[') + std::string(100000, ']')), 1, "", true},
  };
}

TEST(FaultsTest, AFailedClaimIsRetriedAfterTenSeconds) {
  tempDir repoDir;
  const std::string repo = makeOriginRepo(repoDir.str());
  auto cases = exchangeFaults(claimPath, R"({"pad":")", R"(","buildId":"huge"})");
  std::vector<std::function<void()>> scenarios;
  for (const auto& c : cases) {
    scenarios.push_back([&, c] {
      const std::string what = c.name;
      rig r({makeJob("b1", repo, "echo hi")}, faultOn(claimPath, c.requestsPerAttempt, c.reply));
      ASSERT_TRUE(r.start()) << what;
      ASSERT_TRUE(r.waitComplete("b1", 40s)) << what << "\n" << logText(*r.agent);
      auto claims = r.sent(claimPath);
      ASSERT_GT(claims.size(), static_cast<size_t>(c.requestsPerAttempt)) << what;
      long long pause = msBetween(claims[c.requestsPerAttempt - 1].arrival, claims[c.requestsPerAttempt].arrival);
      EXPECT_GE(pause, shortened(9800)) << what;
      EXPECT_LT(pause, gapBound(c, 10000, 20000)) << what;
      std::string log = logText(*r.agent);
      EXPECT_NE(log.find("claim: " + c.logText), std::string::npos) << what << "\n" << log;
      auto done = completions(*r.plane, "b1");
      ASSERT_EQ(done.size(), 1u) << what;
      EXPECT_EQ(done[0]["status"], "PASSED") << what;
      EXPECT_TRUE(completions(*r.plane, "huge").empty()) << what;
      expectSoundChunks(*r.plane, "b1", what);
      EXPECT_TRUE(r.agentRunning()) << what;
    });
  }
  runSideBySide(scenarios);
}

TEST(FaultsTest, ALogChunkIsTriedThreeTimesOneSecondApartThenGivenUp) {
  tempDir repoDir;
  const std::string repo = makeOriginRepo(repoDir.str());
  const std::string id = "b1";
  auto cases = exchangeFaults(logsPath(id), R"({"pad":")", R"(","cancel":true})");
  // Three more steps' worth of output after the first chunk, so later chunks follow the lost one.
  const std::string script = "echo one; sleep 1.5; echo two; sleep 1.5; echo three";
  std::vector<std::function<void()>> scenarios;
  for (const auto& c : cases) {
    for (int failures : {2, 3}) {
      scenarios.push_back([&, c, failures] {
        const std::string what = c.name + (failures == 3 ? " (given up)" : " (third accepted)");
        auto firstChunk = [](const recordedRequest& q) { return seqOf(q) == 0; };
        rig r({makeJob(id, repo, script)}, faultOn(logsPath(id), failures * c.requestsPerAttempt, c.reply, firstChunk));
        ASSERT_TRUE(r.start()) << what;
        ASSERT_TRUE(r.waitComplete(id, 60s)) << what << "\n" << logText(*r.agent);
        auto done = completions(*r.plane, id);
        ASSERT_EQ(done.size(), 1u) << what;
        EXPECT_EQ(done[0]["status"], "PASSED") << what;
        expectSoundChunks(*r.plane, id, what);

        auto times = attemptTimes(*r.plane, id, 0);
        ASSERT_EQ(times.size(), static_cast<size_t>(c.requestsPerAttempt * failures + (failures == 3 ? 0 : 1))) << what;
        for (int a = 1; a < 3; a++) {
          long long gap = msBetween(times[a * c.requestsPerAttempt - 1], times[a * c.requestsPerAttempt]);
          EXPECT_GE(gap, shortened(950)) << what << ": attempt " << a + 1;
          EXPECT_LT(gap, gapBound(c, 1000, 8000)) << what << ": attempt " << a + 1;
        }
        std::string text = fx::logText(*r.plane, id);
        if (failures == 3) {
          EXPECT_EQ(text.find("[Ferrolux] Build #1 for faults"), std::string::npos) << what;
        } else {
          EXPECT_EQ(text.rfind("[Ferrolux] Build #1 for faults", 0), 0u) << what << "\n" << text;
        }
        EXPECT_NE(text.find("three\n"), std::string::npos) << what << "\n" << text;
        EXPECT_NE(text.find("[Ferrolux] All steps passed.\n"), std::string::npos) << what << "\n" << text;
        EXPECT_TRUE(r.agentRunning()) << what;
      });
    }
  }
  runSideBySide(scenarios);
}

TEST(FaultsTest, AFailedCompleteIsRetriedWithGrowingPauses) {
  tempDir repoDir;
  const std::string repo = makeOriginRepo(repoDir.str());
  const std::string id = "b1";
  struct tc {
    faultCase fault;
    int failures;  // failed attempts before one goes through
  };
  std::vector<tc> cases = {
      {{"500 empty", status(500), 1, "POST " + completePath(id) + ": 500 \n"}, 2},
      {{"503 body", status(503, "later"), 1, "POST " + completePath(id) + ": 503 later\n"}, 1},
      {{"reset after handling",
        [] {
          devReply d = reset("");
          d.handleAsUsual = true;
          return d;
        }(),
        1, ""},
       2},
      {{"redirect loop", redirectToSelf(completePath(id)), requestsPerRedirectLoop, ""}, 1},
      // The reply of a complete message is not read: a bad body is still a success.
      {{"200 not json", status(200, "<html>"), 1, ""}, 0},
  };
  std::vector<std::function<void()>> scenarios;
  for (const auto& c : cases) {
    scenarios.push_back([&, c] {
      const std::string what = c.fault.name;
      rig r({makeJob(id, repo, "echo hi"), makeJob("b2", repo, "exit 4")},
            faultOn(completePath(id), c.failures * c.fault.requestsPerAttempt, c.fault.reply));
      ASSERT_TRUE(r.start()) << what;
      ASSERT_TRUE(r.waitComplete("b2", 60s)) << what << "\n" << logText(*r.agent);
      auto attempts = r.sent(completePath(id));
      const size_t per = static_cast<size_t>(c.fault.requestsPerAttempt);
      ASSERT_EQ(attempts.size(), c.failures * per + 1) << what;
      for (int n = 1; n <= c.failures; n++) {
        long long gap = msBetween(attempts[n * per - 1].arrival, attempts[n * per].arrival);
        EXPECT_GE(gap, shortened(2000 * n - 50)) << what << ": pause after attempt " << n;
        EXPECT_LT(gap, shortenedBound(2000 * n + 6000)) << what << ": pause after attempt " << n;
      }
      for (auto& a : attempts) EXPECT_EQ(a.body, attempts.front().body) << what;
      std::string log = logText(*r.agent);
      const std::regex completeLine(R"(\d\d:\d\d:\d\d complete: )");
      auto lines = static_cast<size_t>(
          std::distance(std::sregex_iterator(log.begin(), log.end(), completeLine), std::sregex_iterator()));
      EXPECT_EQ(lines, static_cast<size_t>(c.failures)) << what << "\n" << log;
      if (!c.fault.logText.empty()) {
        EXPECT_NE(log.find("complete: " + c.fault.logText), std::string::npos) << log;
      }
      EXPECT_NE(log.find("build #1 faults finished: PASSED"), std::string::npos) << what;
      for (auto& done : completions(*r.plane, id)) EXPECT_EQ(done["status"], "PASSED") << what;
      ASSERT_FALSE(completions(*r.plane, "b2").empty());
      EXPECT_EQ(completions(*r.plane, "b2").back()["status"], "FAILED") << what;
      EXPECT_EQ(completions(*r.plane, "b2").back()["error"], "step 1 (s) failed: exit status 4") << what;
      EXPECT_TRUE(r.agentRunning()) << what;
    });
  }
  runSideBySide(scenarios);
}

TEST(FaultsTest, HeartbeatsGoOnEveryFifteenSecondsWhateverTheyGetBack) {
  tempDir repoDir;
  const std::string repo = makeOriginRepo(repoDir.str());
  struct tc {
    std::string name;
    devReply reply;
    int requestsPerBeat;
  };
  const std::vector<tc> cases = {{"500", status(500, "down"), 1},
                                 {"503", status(503), 1},
                                 {"reset", reset("{}"), 1},
                                 {"redirect loop", redirectToSelf(heartbeatPath), requestsPerRedirectLoop}};
  // A job that runs across the second heartbeat (17 s).
  const std::string script = shortSleep(17000);
  std::vector<std::function<void()>> scenarios;
  for (const auto& [name, reply, requestsPerBeat] : cases) {
    scenarios.push_back([&, name, reply, requestsPerBeat] {
      rig r({makeJob("b1", repo, script)}, faultOn(heartbeatPath, -1, reply));
      ASSERT_TRUE(r.start()) << name;
      ASSERT_TRUE(r.waitComplete("b1", 40s)) << name << "\n" << logText(*r.agent);
      ASSERT_TRUE(waitForLogCount(*r.agent, "heartbeat: ", 2, 10s)) << name << "\n" << logText(*r.agent);
      // The first request of each beat.
      std::vector<clk::time_point> beats;
      const auto sent = r.sent(heartbeatPath);
      for (size_t i = 0; i < sent.size(); i += static_cast<size_t>(requestsPerBeat)) beats.push_back(sent[i].arrival);
      ASSERT_GE(beats.size(), 2u) << name;
      long long gap = msBetween(beats[0], beats[1]);
      EXPECT_GE(gap, shortened(14900)) << name;
      EXPECT_LT(gap, shortenedBound(20000)) << name;
      EXPECT_EQ(completions(*r.plane, "b1")[0]["status"], "PASSED") << name;
      if (name == "500") {
        EXPECT_NE(logText(*r.agent).find("heartbeat: POST /api/agents/heartbeat: 500 down\n"), std::string::npos);
      }
      EXPECT_TRUE(r.agentRunning()) << name;
    });
  }
  runSideBySide(scenarios);
}

TEST(FaultsTest, ThePlaneGoesAwayAndComesBackOnTheSamePort) {
  tempDir repoDir;
  const std::string repo = makeOriginRepo(repoDir.str());
  runSideBySide({
      [&] {
        // While idle: the claims fail with no connection, then go on against the new plane.
        rig r;
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitSent(claimPath, 10s));
        r.plane.reset();
        ASSERT_TRUE(waitForLogLine(*r.agent, "claim: ", 15s)) << logText(*r.agent);
        std::this_thread::sleep_for(std::chrono::milliseconds(shortened(2000)));
        ASSERT_TRUE(r.restartPlane(std::vector<json>{makeJob("b1", repo, "echo back")}));
        ASSERT_TRUE(r.waitComplete("b1", 30s)) << logText(*r.agent);
        EXPECT_EQ(completions(*r.plane, "b1")[0]["status"], "PASSED");
        EXPECT_NE(fx::logText(*r.plane, "b1").find("back\n"), std::string::npos);
        EXPECT_TRUE(r.agentRunning());
      },
      [&] {
        // In the middle of a job: the chunks of the outage are given up, the complete message
        // waits out the outage, and the new plane gets the right outcome. The plane comes back
        // once the complete message has failed: the log stream's last chunks were given up by then.
        // The step outlasts the log stream's tick of a second (which stays as it is), so the plane
        // goes away while it runs.
        rig r(std::vector<json>{makeJob("b1", repo, "echo before; sleep 3; echo after; exit 3")});
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(waitForRequest(
            *r.plane, [](const recordedRequest& q) { return q.body.find("before") != std::string::npos; }, 20s));
        auto first = logChunks(*r.plane, "b1");
        r.plane.reset();
        ASSERT_TRUE(waitForLogLine(*r.agent, "complete: ", 40s)) << logText(*r.agent);
        ASSERT_TRUE(r.restartPlane());
        ASSERT_TRUE(r.waitComplete("b1", 40s)) << logText(*r.agent);
        auto done = completions(*r.plane, "b1");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["status"], "FAILED");
        EXPECT_EQ(done[0]["error"], "step 1 (s) failed: exit status 3");
        EXPECT_NE(logText(*r.agent).find("complete: "), std::string::npos) << logText(*r.agent);
        // No seq of the second plane was used by the first.
        std::set<int64_t> seen;
        for (auto& [seq, text] : first) seen.insert(seq);
        for (auto& [seq, text] : logChunks(*r.plane, "b1")) EXPECT_FALSE(seen.count(seq)) << seq << text;
        EXPECT_TRUE(r.agentRunning());
      },
  });
}

// The faults that make the agent wait out the 30-second limit of an exchange or the 30 seconds of
// pauses of the complete message (both shortened).
TEST(FaultsTest, SlowRepliesAndAGivenUpReport) {
  tempDir repoDir;
  const std::string repo = makeOriginRepo(repoDir.str());
  runSideBySide({
      [&] {
        // A claim that gets no reply within 30 s fails; heartbeats go on meanwhile.
        rig r({makeJob("b1", repo, "echo hi")}, faultOn(claimPath, 1, delayed(shortened(40000), false)));
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitComplete("b1", 70s)) << logText(*r.agent);
        auto claims = r.sent(claimPath);
        ASSERT_GE(claims.size(), 2u);
        long long gap = msBetween(claims[0].arrival, claims[1].arrival);
        // 30 s of waiting, then 10 s of pause; the time limit runs from the agent's start of the
        // exchange, a little before the request arrives.
        EXPECT_GE(gap, shortened(40000) - 200);
        EXPECT_LT(gap, shortenedBound(50000));
        EXPECT_NE(logText(*r.agent).find("claim: "), std::string::npos);
        EXPECT_GE(r.sent(heartbeatPath).size(), 3u);
        EXPECT_EQ(completions(*r.plane, "b1")[0]["status"], "PASSED");
        EXPECT_TRUE(r.agentRunning());
      },
      [&] {
        // A log post whose reply does not come in time is tried again under the same seq.
        auto firstChunk = [](const recordedRequest& q) { return seqOf(q) == 0; };
        rig r({makeJob("b1", repo, "echo hi")},
              faultOn(logsPath("b1"), 1, delayed(shortened(40000), true), firstChunk));
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitComplete("b1", 70s)) << logText(*r.agent);
        auto times = attemptTimes(*r.plane, "b1", 0);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_GE(msBetween(times[0], times[1]), shortened(31000) - 100);
        EXPECT_LT(msBetween(times[0], times[1]), shortenedBound(36000));
        expectSoundChunks(*r.plane, "b1", "slow logs");
        EXPECT_EQ(completions(*r.plane, "b1")[0]["status"], "PASSED");
        EXPECT_NE(fx::logText(*r.plane, "b1").find("hi\n"), std::string::npos);
      },
      [&] {
        // A complete message handled but answered too late is sent again, with the same body.
        rig r({makeJob("b1", repo, "exit 1")}, faultOn(completePath("b1"), 1, delayed(shortened(40000), true)));
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(waitForLogLine(*r.agent, "finished: FAILED", 70s)) << logText(*r.agent);
        auto attempts = r.sent(completePath("b1"));
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_GE(msBetween(attempts[0].arrival, attempts[1].arrival), shortened(32000) - 100);
        EXPECT_EQ(attempts[0].body, attempts[1].body);
        for (auto& done : completions(*r.plane, "b1")) EXPECT_EQ(done["status"], "FAILED");
      },
      [&] {
        // Five failed reports: five log lines, 2+4+6+8+10 s of pauses, then the next job.
        rig r({makeJob("b1", repo, "echo hi"), makeJob("b2", repo, "echo next")},
              faultOn(completePath("b1"), -1, status(500)));
        ASSERT_TRUE(r.start());
        ASSERT_TRUE(r.waitComplete("b2", 70s)) << logText(*r.agent);
        auto attempts = r.sent(completePath("b1"));
        ASSERT_EQ(attempts.size(), 5u);
        for (int n = 1; n < 5; n++) {
          long long gap = msBetween(attempts[n - 1].arrival, attempts[n].arrival);
          EXPECT_GE(gap, shortened(2000 * n - 50)) << n;
          EXPECT_LT(gap, shortenedBound(2000 * n + 5000)) << n;
        }
        // The pause after the fifth failure comes before the next claim.
        auto claims = r.sent(claimPath);
        auto next = std::find_if(claims.begin(), claims.end(),
                                 [&](const recordedRequest& q) { return q.arrival > attempts[4].arrival; });
        ASSERT_NE(next, claims.end());
        EXPECT_GE(msBetween(attempts[4].arrival, next->arrival), shortened(9950));
        std::string log = logText(*r.agent);
        EXPECT_TRUE(waitForLogCount(*r.agent, "complete: POST /api/agents/jobs/b1/complete: 500 \n", 5, 1s)) << log;
        EXPECT_NE(log.find("build #1 faults finished: PASSED"), std::string::npos);
        EXPECT_EQ(completions(*r.plane, "b2")[0]["status"], "PASSED");
        EXPECT_TRUE(r.agentRunning());
      },
  });
}

}  // namespace
}  // namespace fx::test
