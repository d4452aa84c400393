// A real Prometheus (Debian's package; scripts/ci-metrics.sh installs it and sets
// FERROLUX_TEST_PROMETHEUS and FERROLUX_TEST_PROMTOOL) scrapes the real agent on 127.0.0.1 while it
// runs two jobs from the local control plane; its query API then gives the job counts, and
// `promtool check metrics` accepts what the agent serves.
//
// Without FERROLUX_TEST_PROMETHEUS the test is skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "devplane/devplane.h"
#include "plane/settings.h"
#include "platform/net/http.h"
#include "platform/processes/process.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A port on 127.0.0.1 that nothing listened on a moment ago.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialiser, which makes bind pick a free one; getsockname then
  // reads it back. The socket is closed before returning so that Prometheus can bind the port
  // itself.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A transport failure comes back in err, while an HTTP error is a normal result with its status,
// so callers check both.
result<httpResponse> get(const std::string& url) {
  httpRequest r;
  r.method = "GET";
  r.url = url;
  r.timeout = 10s;
  return httpSend(r);
}

// The value of an instant query with one result, or "" while there is none.
std::string queryValue(const std::string& api, const std::string& promql) {
  // PromQL contains braces, quotes and equals signs, which must be escaped inside a URL.
  result<httpResponse> r = get(api + "/api/v1/query?query=" + queryEscape(promql));
  // Prometheus may still be starting when the first queries are sent, so a failure counts as "no
  // value yet" and the caller's loop tries again.
  if (r.err || r.value.status != 200) return "";
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw.
  json j = json::parse(r.value.body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success" || j["data"]["result"].size() != 1) return "";
  // A sample is a pair of time and value, and the value is a JSON string, which is why the test
  // compares counts as text such as "2".
  return j["data"]["result"][0]["value"][1].get<std::string>();
}

TEST(FleetPrometheusTest, APrometheusScrapeGivesTheJobCounts) {
  const std::string prometheus = ::fx::env("FERROLUX_TEST_PROMETHEUS", "");
  const std::string promtool = ::fx::env("FERROLUX_TEST_PROMTOOL", "");
  if (prometheus.empty() || promtool.empty())
    GTEST_SKIP() << "no Prometheus: FERROLUX_TEST_PROMETHEUS and FERROLUX_TEST_PROMTOOL are not set "
                    "(scripts/ci-metrics.sh installs Debian's prometheus and sets them)";
  tempDir dir;
  const std::string d = dir.path;
  const std::string repo = makeOriginRepo(d);
  // Builds a claim with a single step. "echo fine" must end as PASSED and "exit 4" as FAILED,
  // which gives the counts expected below: two in total, one of each.
  auto jobOf = [&](const std::string& id, const std::string& run) {
    return json{{"buildId", id},   {"buildNumber", 1}, {"pipelineName", "scrape"},
                {"repoUrl", repo}, {"branch", "main"}, {"steps", json::array({{{"run", run}}})}};
  };
  devPlaneOptions opts;
  opts.registrationToken = "reg-1";
  opts.jobs = {jobOf("p1", "echo fine"), jobOf("p2", "exit 4")};
  devPlaneHandle plane = startDevPlane(opts);
  ASSERT_TRUE(plane);
  const std::vector<std::string> env = minimalEnvironment(d);
  // Port 0 lets the system choose the metrics port, so the real address has to be read from the
  // agent's log.
  auto agent = startAgent({"-url", baseUrl(*plane), "-state-dir", d + "/state", "-executor", "shell",
                           "-registration-token", "reg-1", "-listen-metrics", "127.0.0.1:0"},
                          env);
  const std::regex served("serving /metrics and /healthz on (127\\.0\\.0\\.1:[0-9]+)");
  ASSERT_TRUE(waitForLogMatch(*agent, served, 20s)) << logText(*agent);
  std::smatch m;
  // The match results point into the searched string, so the log is kept in a named variable for
  // as long as m is used.
  const std::string agentLog = logText(*agent);
  ASSERT_TRUE(std::regex_search(agentLog, m, served));
  const std::string target = m[1].str();

  const int promPort = freeLoopbackPort();
  // Scraping once a second makes the final counts visible soon after the jobs end. Prometheus does
  // not accept a scrape time-out longer than the interval, so both are set.
  std::ofstream(d + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                       << "scrape_configs:\n  - job_name: ferrolux-agent\n"
                                       << "    static_configs:\n      - targets: ['" << target << "']\n";
  auto prom = startProgram(prometheus,
                           {"--config.file=" + d + "/prometheus.yml", "--storage.tsdb.path=" + d + "/tsdb",
                            "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
                           env);
  ASSERT_TRUE(prom);
  // Both jobs must be over before the polling starts, so its 90 seconds are spent only on
  // Prometheus starting up and scraping.
  ASSERT_TRUE(waitLastJobComplete(*plane, 60s)) << logText(*agent);

  const std::string api = "http://127.0.0.1:" + std::to_string(promPort);
  std::string total, failed, up;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    // The counter has one series for each outcome, and queryValue accepts exactly one result, so
    // the series are summed.
    total = queryValue(api, "sum(ferrolux_agent_jobs_total)");
    failed = queryValue(api, "ferrolux_agent_jobs_total{outcome=\"FAILED\"}");
    up = queryValue(api, "up{job=\"ferrolux-agent\"}");
    // Stops as soon as both counts are right. If time runs out, the last values read go to the
    // checks below, which then report them.
    if (total == "2" && failed == "1") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(total, "2") << logText(*prom);
  EXPECT_EQ(failed, "1");
  EXPECT_EQ(up, "1");
  EXPECT_EQ(queryValue(api, "ferrolux_agent_jobs_total{outcome=\"PASSED\"}"), "1");
  EXPECT_EQ(queryValue(api, "sum(ferrolux_agent_job_duration_seconds_count)"), "2");
  EXPECT_EQ(queryValue(api, "ferrolux_agent_state{state=\"idle\"}"), "1");

  // What the agent serves passes promtool's checks, format and naming alike.
  result<httpResponse> scrape = get("http://" + target + "/metrics");
  ASSERT_OK(scrape.err);
  ASSERT_EQ(scrape.value.status, 200);
  std::ofstream(d + "/scrape.txt") << scrape.value.body;
  processSpec check;
  check.program = "/bin/sh";
  // The arguments after the script become $0 and $1, so the shell never parses the two paths as
  // code. promtool reads the metrics from standard input.
  check.args = {"-c", "\"$0\" check metrics < \"$1\"", promtool, d + "/scrape.txt"};
  result<processOutput> r = runProcess(check, captureMode::combined);
  EXPECT_FALSE(r.err) << r.err.text << ": " << r.value.output;
  // The output combines stdout and stderr and must be empty, so even a remark about naming fails
  // the test.
  EXPECT_EQ(r.value.output, "");
  std::printf("scrape of an agent after two jobs: %zu bytes\n", scrape.value.body.size());
}

}  // namespace
}  // namespace fx::test
