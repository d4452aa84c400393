// What an operator of many agents relies on, through the real agent binary and the local control
// plane: the drain (SIGQUIT), -once, the registration token from a file, the messages to a service
// manager on a real unix datagram socket, the journal's priorities, and the metrics listener with
// /healthz. The scrape by a real Prometheus is FleetPrometheusTest (scripts/ci-metrics.sh).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "devplane/devplane.h"
#include "platform/net/http.h"
#include "platform/runtime/env.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

size_t countPath(const devPlane& dp, std::string_view path) {
  size_t n = 0;
  for (auto& r : requests(dp)) n += r.path == path;
  return n;
}

// The local control plane with its jobs and the real agent with the shell executor.
struct fleetFixture {
  tempDir dir;
  std::string d = dir.path;
  std::string repoUrl;
  devPlaneHandle plane;
  std::unique_ptr<childProcess> agent;
  std::vector<std::string> env = minimalEnvironment(d);

  std::string stateDir() const { return d + "/state"; }
  std::string file(const std::string& name) const { return d + "/" + name; }

  json jobOf(const std::string& id, json steps) {
    if (repoUrl.empty()) repoUrl = makeOriginRepo(d);
    return {{"buildId", id},      {"buildNumber", 7}, {"pipelineName", "fleet"},
            {"repoUrl", repoUrl}, {"branch", "main"}, {"steps", std::move(steps)}};
  }
  // A step that says "started", waits until the file GO exists, then says "finished".
  json gatedStep() const {
    return json::array(
        {{{"name", "gated"},
          {"run", "echo started; while [ ! -e " + file("GO") + " ]; do sleep 0.05; done; echo finished"}}});
  }

  void startPlane(std::vector<json> jobs, devOverride override = nullptr) {
    devPlaneOptions opts;
    opts.registrationToken = "reg-1";
    opts.jobs = std::move(jobs);
    plane = startDevPlane(std::move(opts));
    ASSERT_TRUE(plane);
    if (override) setOverride(*plane, std::move(override));
  }
  std::vector<std::string> args(std::vector<std::string> extra = {"-registration-token", "reg-1"}) const {
    std::vector<std::string> a = {"-url",      baseUrl(*plane), "-state-dir", stateDir(),
                                  "-executor", "shell",         "-name",      "agent-1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void start(std::vector<json> jobs, std::vector<std::string> extra = {"-registration-token", "reg-1"}) {
    startPlane(std::move(jobs));
    agent = startAgent(args(std::move(extra)), env);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForLogLine(*agent, "online as", 20s)) << logText(*agent);
  }
  bool waitForBuildLog(const std::string& id, std::string_view needle, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fx::logText(*plane, id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void signal(int sig) { ASSERT_EQ(::kill(agent->pid, sig), 0); }
  void go() { std::ofstream(file("GO")) << "go"; }
};

// A unix datagram socket bound at path (or in the abstract namespace for "@name").
struct datagramSocket {
  int fd = -1;
  explicit datagramSocket(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + name.size()), 0);
  }
  ~datagramSocket() { ::close(fd); }
  // The next message, or nullopt when none came within limit.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(k));
  }
  // Messages until one is exactly last (that one included); empty when none was within limit.
  std::vector<std::string> until(std::string_view last, std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) break;
      seen.push_back(*m);
      if (*m == last) return seen;
    }
    return {};
  }
};

// A drain lets the running job finish and report as usual, claims nothing more, and exits with 0;
// an idle agent drains at once.
TEST(FleetTest, SigquitDrainsTheRunningJobThenExitsZero) {
  fleetFixture f;
  f.start({f.jobOf("d1", f.gatedStep()), f.jobOf("d2", json::array({{{"run", "echo second"}}}))});
  ASSERT_TRUE(f.waitForBuildLog("d1", "started\n")) << logText(*f.agent);
  f.signal(SIGQUIT);
  ASSERT_TRUE(waitForLogLine(*f.agent, "received SIGQUIT, draining", 10s)) << logText(*f.agent);
  const size_t claims = countPath(*f.plane, "/api/agents/jobs/claim");
  // The job goes on after the request.
  EXPECT_EQ(waitExit(*f.agent, 300ms), std::nullopt);
  f.go();
  EXPECT_EQ(waitExit(*f.agent, 60s), 0) << logText(*f.agent);
  auto done = completions(*f.plane, "d1");
  ASSERT_EQ(done.size(), 1u) << logText(*f.agent);
  EXPECT_EQ(done[0]["status"], "PASSED");
  const std::string log = fx::logText(*f.plane, "d1");
  EXPECT_NE(log.find("finished\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Ferrolux] All steps passed."), std::string::npos) << log;
  EXPECT_TRUE(completions(*f.plane, "d2").empty());
  EXPECT_EQ(countPath(*f.plane, "/api/agents/jobs/claim"), claims);
  const std::string agentLog = logText(*f.agent);
  const size_t finished = agentLog.find("build #7 fleet finished: PASSED\n");
  ASSERT_NE(finished, std::string::npos) << agentLog;
  EXPECT_NE(agentLog.find("drain done, exiting\n", finished), std::string::npos) << agentLog;

  // Idle, under a service manager: it hears of the end before the process is gone.
  fleetFixture idle;
  datagramSocket sock(idle.file("notify.sock"));
  setEnv(idle.env, "NOTIFY_SOCKET", idle.file("notify.sock"));
  idle.start({});
  ASSERT_TRUE(waitForRequest(
      *idle.plane, [](const recordedRequest& r) { return r.path == "/api/agents/jobs/claim"; }, 10s));
  idle.signal(SIGQUIT);
  EXPECT_EQ(waitExit(*idle.agent, 15s), 0) << logText(*idle.agent);
  EXPECT_NE(logText(*idle.agent).find("received SIGQUIT, draining\n"), std::string::npos);
  EXPECT_NE(logText(*idle.agent).find("drain done, exiting\n"), std::string::npos);
  EXPECT_FALSE(sock.until("STOPPING=1\nSTATUS=exiting (draining)", 1s).empty());
}

// A stop request during a drain is the orderly stop: the running job ends and is reported stopped.
// A second drain request changes nothing.
TEST(FleetTest, AStopDuringADrainIsTheOrderlyStop) {
  fleetFixture f;
  f.start({f.jobOf("s1", f.gatedStep())});
  ASSERT_TRUE(f.waitForBuildLog("s1", "started\n")) << logText(*f.agent);
  f.signal(SIGQUIT);
  ASSERT_TRUE(waitForLogLine(*f.agent, "received SIGQUIT, draining", 10s));
  f.signal(SIGQUIT);
  ASSERT_TRUE(waitForLogLine(*f.agent, "received SIGQUIT, already draining", 10s));
  f.signal(SIGTERM);
  EXPECT_EQ(waitExit(*f.agent, 15s), 0) << logText(*f.agent);
  auto done = completions(*f.plane, "s1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "FAILED");
  EXPECT_EQ(done[0]["error"], "agent stopped by SIGTERM");
  EXPECT_NE(logText(*f.agent).find("received SIGTERM, stopping\n"), std::string::npos);
}

TEST(FleetTest, OnceRunsOneJobThenExitsZero) {
  for (const bool byEnvironment : {false, true}) {
    fleetFixture f;
    std::vector<std::string> extra = {"-registration-token", "reg-1"};
    if (byEnvironment) {
      setEnv(f.env, "FERROLUX_ONCE", "true");
    } else {
      extra.push_back("-once");
    }
    f.start({f.jobOf("o1", json::array({{{"run", "echo one"}}})), f.jobOf("o2", json::array({{{"run", "echo two"}}}))},
            extra);
    EXPECT_EQ(waitExit(*f.agent, 60s), 0) << logText(*f.agent);
    ASSERT_EQ(completions(*f.plane, "o1").size(), 1u) << logText(*f.agent);
    EXPECT_EQ(completions(*f.plane, "o1")[0]["status"], "PASSED");
    EXPECT_TRUE(completions(*f.plane, "o2").empty());
    EXPECT_EQ(countPath(*f.plane, "/api/agents/jobs/claim"), 1u);
    EXPECT_NE(logText(*f.agent).find("one job done (-once), exiting\n"), std::string::npos) << logText(*f.agent);
  }
}

TEST(FleetTest, VersionPrintsTheBuildsVersion) {
  tempDir dir;
  auto a = startAgent({"-version"}, minimalEnvironment(dir.path));
  EXPECT_EQ(waitExit(*a, 10s), 0);
  EXPECT_EQ(outputText(*a), "ferrolux-agent " FERROLUX_VERSION " (linux/amd64)\n");
  EXPECT_EQ(logText(*a), "");
}

// The registration token from a file (a docker or Kubernetes secret): read when a registration
// needs one, trimmed; the option wins; a file that cannot be read or is empty stops the start.
TEST(FleetTest, RegistrationTokenFromAFile) {
  struct tc {
    const char* name;
    const char* content;  // null: no file
    bool option;          // also -registration-token reg-1
    int exit;             // -1: comes online
    std::string message;
  };
  const tc cases[] = {
      {"a secret file with a line end", "reg-1\n", false, -1, ""},
      {"the option wins", "wrong", true, -1, ""},
      {"no such file", nullptr, false, 1, "registration token file: open "},
      {"an empty file", " \n", false, 1, " is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fleetFixture f;
    f.startPlane({});
    const std::string secret = f.file("reg-secret");
    if (c.content) std::ofstream(secret) << c.content;
    std::vector<std::string> extra = {"-registration-token-file", secret};
    if (c.option) extra.insert(extra.end(), {"-registration-token", "reg-1"});
    f.agent = startAgent(f.args(extra), f.env);
    if (c.exit < 0) {
      ASSERT_TRUE(waitForLogLine(*f.agent, "online as", 20s)) << logText(*f.agent);
      EXPECT_TRUE(fs::exists(f.stateDir() + "/agent.token"));
      continue;
    }
    EXPECT_EQ(waitExit(*f.agent, 20s), c.exit) << logText(*f.agent);
    EXPECT_NE(logText(*f.agent).find(c.message), std::string::npos) << logText(*f.agent);
    EXPECT_EQ(countPath(*f.plane, "/api/agents/register"), 0u);
  }
  // Once registered, the file is no longer read: it may be gone.
  fleetFixture f;
  f.startPlane({});
  std::ofstream(f.file("reg-secret")) << "reg-1";
  f.agent = startAgent(f.args({"-registration-token-file", f.file("reg-secret")}), f.env);
  ASSERT_TRUE(waitForLogLine(*f.agent, "online as", 20s)) << logText(*f.agent);
  killChild(*f.agent);
  fs::remove(f.file("reg-secret"));
  f.agent = startAgent(f.args({"-registration-token-file", f.file("reg-secret")}), f.env);
  EXPECT_TRUE(waitForLogLine(*f.agent, "online as", 20s)) << logText(*f.agent);
}

// The service manager hears READY=1 once the agent is online (and no earlier message), WATCHDOG=1
// from the heartbeat loop, a STATUS= line for each job, and STOPPING=1 at a stop; no step inherits
// the socket's name.
TEST(FleetTest, TheServiceManagerHearsReadyWatchdogStatusAndStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    fleetFixture f;
    const std::string name = abstract ? "@fx-notify-" + std::to_string(::getpid()) : f.file("notify.sock");
    datagramSocket sock(name);
    setEnv(f.env, "NOTIFY_SOCKET", name);
    f.start({f.jobOf("n1", json::array({{{"run", "echo \"socket=${NOTIFY_SOCKET:-none}\""}}}))});
    ASSERT_TRUE(waitForCompletion(*f.plane, "n1", 60s));
    ASSERT_TRUE(waitForLogLine(*f.agent, "build #7 fleet finished: PASSED", 20s));
    EXPECT_NE(fx::logText(*f.plane, "n1").find("socket=none\n"), std::string::npos) << fx::logText(*f.plane, "n1");
    // After the job, the claim loop says it is idle again.
    std::vector<std::string> seen = sock.until("STATUS=idle", 30s);
    ASSERT_FALSE(seen.empty()) << logText(*f.agent);
    f.signal(SIGTERM);
    const std::vector<std::string> stopping = sock.until("STOPPING=1\nSTATUS=stopping (received SIGTERM)", 15s);
    ASSERT_FALSE(stopping.empty()) << logText(*f.agent);
    seen.insert(seen.end(), stopping.begin(), stopping.end());
    std::string all;
    for (const auto& m : seen) all += "[" + m + "]";
    EXPECT_EQ(seen.front(), "READY=1\nSTATUS=idle") << all;
    EXPECT_NE(all.find("[WATCHDOG=1\nSTATUS="), std::string::npos) << all;
    EXPECT_NE(all.find("[STATUS=running: build #7 fleet (n1)]"), std::string::npos) << all;
    EXPECT_EQ(waitExit(*f.agent, 15s), 0);
  }
}

// With standard error on the journal's stream every line carries its priority and no time; the
// finished line of a failed build gives the reason. A JOURNAL_STREAM that names another file
// changes nothing.
TEST(FleetTest, JournalLinesCarryTheirPriority) {
  // The wrapper names its own standard error (the pipe the harness reads) in JOURNAL_STREAM, as
  // systemd does for a service whose output goes to the journal.
  const std::string wrapper =
      "JOURNAL_STREAM=${FX_JOURNAL:-$(stat -L -c %d:%i /proc/self/fd/2)}; export JOURNAL_STREAM; exec \"$0\" \"$@\"";
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "another file");
    fleetFixture f;
    if (!journal) setEnv(f.env, "FX_JOURNAL", "1:1");
    f.startPlane({f.jobOf("j1", json::array({{{"name", "boom"}, {"run", "exit 3"}}}))});
    std::vector<std::string> a = {"-c", wrapper, FERROLUX_AGENT_BIN};
    for (auto& x : f.args()) a.push_back(x);
    f.agent = startProgram("/bin/sh", a, f.env);
    ASSERT_TRUE(f.agent);
    ASSERT_TRUE(waitForCompletion(*f.plane, "j1", 60s)) << logText(*f.agent);
    ASSERT_TRUE(waitForLogLine(*f.agent, "finished: FAILED", 20s));
    f.signal(SIGTERM);
    ASSERT_EQ(waitExit(*f.agent, 15s), 0);
    const std::string log = logText(*f.agent);
    const std::string stamp = journal ? "" : R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    const std::string info = journal ? "<6>" : "", warning = journal ? "<4>" : "";
    for (const std::string& line :
         {warning + "WARNING: shell executor runs pipeline steps directly", info + "Ferrolux agent ",
          info + "build #7 fleet started \\(j1\\)",
          warning + "build #7 fleet finished: FAILED: step 1 \\(boom\\) failed: exit status 3$",
          info + "received SIGTERM, stopping"}) {
      EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + line, std::regex::multiline))) << line << "\n"
                                                                                                      << log;
    }
    if (journal) {
      EXPECT_TRUE(std::regex_match(log, std::regex("(<[346]>[^\n]*\n)+"))) << log;
    }
  }
  // A fatal stop is an error.
  tempDir dir;
  std::vector<std::string> env = minimalEnvironment(dir.path);
  auto a = startProgram("/bin/sh", {"-c", wrapper, FERROLUX_AGENT_BIN, "-url", "http://example.invalid"}, env);
  EXPECT_EQ(waitExit(*a, 10s), 1);
  EXPECT_EQ(logText(*a), "<3>refusing insecure control plane URL \"http://example.invalid\": use https://\n");
}

result<httpResponse> get(const std::string& url) {
  httpRequest r;
  r.method = "GET";
  r.url = url;
  r.timeout = 10s;
  return httpSend(r);
}
// The reply of a GET that must get through.
httpResponse fetch(const std::string& url) {
  result<httpResponse> r = get(url);
  EXPECT_OK(r.err) << url;
  return r.value;
}

// The address the agent's log says it serves on.
std::string metricsBase(childProcess& agent) {
  const std::regex re("serving /metrics and /healthz on (127\\.0\\.0\\.1:[0-9]+)");
  EXPECT_TRUE(waitForLogMatch(agent, re, 20s)) << logText(agent);
  std::smatch m;
  const std::string log = logText(agent);
  if (!std::regex_search(log, m, re)) return "";
  return "http://" + m[1].str();
}

// The value of one sample line in a scrape, or -1.
double sample(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

TEST(FleetTest, MetricsAndHealthOfARunningAgent) {
  fleetFixture f;
  f.start({f.jobOf("m1", json::array({{{"run", "echo ok"}}})), f.jobOf("m2", json::array({{{"run", "exit 1"}}}))},
          {"-registration-token", "reg-1", "-listen-metrics", "127.0.0.1:0"});
  const std::string base = metricsBase(*f.agent);
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(waitForCompletion(*f.plane, "m2", 60s)) << logText(*f.agent);
  ASSERT_TRUE(waitForLogLine(*f.agent, "build #7 fleet finished: FAILED", 20s));

  result<httpResponse> health = get(base + "/healthz");
  EXPECT_OK(health.err);
  EXPECT_EQ(health.value.status, 200);
  EXPECT_EQ(health.value.body, "ok\n");

  result<httpResponse> scrape = get(base + "/metrics");
  ASSERT_OK(scrape.err);
  ASSERT_EQ(scrape.value.status, 200);
  const std::string& m = scrape.value.body;
  EXPECT_EQ(sample(m, "ferrolux_agent_build_info{version=\"" FERROLUX_VERSION "\",executor=\"shell\",os=\"linux\"}"),
            1);
  EXPECT_EQ(sample(m, "ferrolux_agent_jobs_total{outcome=\"PASSED\"}"), 1) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_jobs_total{outcome=\"FAILED\"}"), 1) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_jobs_total{outcome=\"CANCELLED\"}"), 0) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_job_duration_seconds_count{outcome=\"PASSED\"}"), 1) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_stage_duration_seconds_count{stage=\"checkout\"}"), 2) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_stage_duration_seconds_count{stage=\"steps\"}"), 2) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_state{state=\"idle\"}"), 1) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_state{state=\"running\"}"), 0) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_control_plane_requests_total{endpoint=\"complete\",result=\"ok\"}"), 2) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_control_plane_requests_total{endpoint=\"register\",result=\"ok\"}"), 1) << m;
  EXPECT_GE(sample(m, "ferrolux_agent_control_plane_requests_total{endpoint=\"claim\",result=\"ok\"}"), 3) << m;
  EXPECT_GE(sample(m, "ferrolux_agent_log_chunks_total{result=\"sent\"}"), 2) << m;
  EXPECT_EQ(sample(m, "ferrolux_agent_log_chunks_total{result=\"dropped\"}"), 0) << m;
  EXPECT_GT(sample(m, "ferrolux_agent_log_bytes_total{result=\"sent\"}"), 100) << m;
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(sample(m, "ferrolux_agent_last_claim_success_timestamp_seconds"), now - 120) << m;
  EXPECT_GT(sample(m, "ferrolux_agent_last_heartbeat_success_timestamp_seconds"), now - 120) << m;
  EXPECT_GT(sample(m, "ferrolux_agent_state_dir_free_bytes"), 0) << m;
  EXPECT_EQ(fetch(base + "/other").status, 404);

  // While draining, the state says so.
  fleetFixture g;
  g.start({g.jobOf("m3", g.gatedStep())}, {"-registration-token", "reg-1", "-listen-metrics", "127.0.0.1:0"});
  const std::string gbase = metricsBase(*g.agent);
  ASSERT_TRUE(g.waitForBuildLog("m3", "started\n"));
  EXPECT_EQ(sample(fetch(gbase + "/metrics").body, "ferrolux_agent_state{state=\"running\"}"), 1);
  g.signal(SIGQUIT);
  ASSERT_TRUE(waitForLogLine(*g.agent, "received SIGQUIT, draining", 10s));
  const result<httpResponse> drainingScrape = get(gbase + "/metrics");
  EXPECT_OK(drainingScrape.err);
  const std::string draining = drainingScrape.value.body;
  EXPECT_EQ(sample(draining, "ferrolux_agent_state{state=\"draining\"}"), 1) << draining;
  EXPECT_EQ(sample(draining, "ferrolux_agent_state{state=\"running\"}"), 0) << draining;
  g.go();
  EXPECT_EQ(waitExit(*g.agent, 60s), 0);
}

// An agent none of whose heartbeats and claims succeed is not healthy, and says why in one line.
TEST(FleetTest, HealthIsUnavailableWhileTheControlPlaneFails) {
  fleetFixture f;
  f.startPlane({}, [](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path == "/api/agents/register") return std::nullopt;
    devReply fail;
    fail.status = 500;
    return fail;
  });
  f.agent = startAgent(f.args({"-registration-token", "reg-1", "-listen-metrics", "127.0.0.1:0"}), f.env);
  const std::string base = metricsBase(*f.agent);
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(waitForLogLine(*f.agent, "claim: POST /api/agents/jobs/claim: 500", 20s)) << logText(*f.agent);
  result<httpResponse> health = get(base + "/healthz");
  EXPECT_OK(health.err);
  EXPECT_EQ(health.value.status, 503);
  EXPECT_EQ(health.value.body, "no heartbeat or claim has succeeded yet\n");
  EXPECT_GE(sample(fetch(base + "/metrics").body,
                   "ferrolux_agent_control_plane_requests_total{endpoint=\"claim\",result=\"http_error\"}"),
            1);
}

// An address the agent cannot listen on stops the start before anything else.
TEST(FleetTest, AMetricsAddressThatCannotBeUsedStopsTheStart) {
  fleetFixture f;
  f.startPlane({});
  // A port that another process listens on (the control plane's) is not shared.
  const std::string taken = "127.0.0.1:" + std::to_string(port(*f.plane));
  const std::pair<std::string, std::string> cases[] = {
      {"nonsense", "-listen-metrics: \"nonsense\" is not HOST:PORT"},
      {taken, "-listen-metrics: cannot listen on " + taken + ": address already in use"},
  };
  for (const auto& [addr, message] : cases) {
    auto a = startAgent(f.args({"-registration-token", "reg-1", "-listen-metrics", addr}), f.env);
    EXPECT_EQ(waitExit(*a, 20s), 1) << addr;
    EXPECT_NE(logText(*a).find(message + "\n"), std::string::npos) << logText(*a);
  }
  EXPECT_EQ(countPath(*f.plane, "/api/agents/register"), 0u);
}

}  // namespace
}  // namespace fx::test
