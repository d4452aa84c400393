// The metrics registry's text format, the agent's health answer and the listener's address forms.
#include "platform/runtime/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent/health.h"
#include "agent/metrics_endpoint.h"
#include "plane/agent_metrics.h"
#include "platform/net/http_serve.h"

namespace fx {
namespace {

// Renders one family into a fresh string, so a test compares its complete text and is not
// disturbed by the other families of the process.
std::string rendered(metricFamily& f) {
  std::string out;
  renderFamily(f, out);
  return out;
}

// A name leads back to the family already registered under it, so the tests here use distinct
// names; a reused one would carry over the earlier values.
TEST(MetricsTest, CountersAndGaugesInTheTextFormat) {
  // The help text and the label values follow different escaping rules: both escape the backslash
  // and the line feed, but a double quote is escaped in label values alone.
  metricFamily& c = counterFamily("test_requests_total", "Requests\\by \"kind\".\nSecond line.", {"kind", "result"});
  addCounter(c, {"a", "ok"});
  // Equal label values select the same series, so the default step of 1 and this 2 are printed as
  // a single line with 3.
  addCounter(c, {"a", "ok"}, 2);
  addCounter(c, {"q\"uo\\te\nd", "x"}, 0.25);
  EXPECT_EQ(rendered(c),
            "# HELP test_requests_total Requests\\\\by \"kind\".\\nSecond line.\n"
            "# TYPE test_requests_total counter\n"
            "test_requests_total{kind=\"a\",result=\"ok\"} 3\n"
            "test_requests_total{kind=\"q\\\"uo\\\\te\\nd\",result=\"x\"} 0.25\n");
  // The same name gives the same family.
  EXPECT_EQ(&counterFamily("test_requests_total", "other", {}), &c);

  // A gauge without labels shows its one series as 0 before anything sets it.
  metricFamily& g = gaugeFamily("test_free_bytes", "Free.");
  EXPECT_EQ(rendered(g), "# HELP test_free_bytes Free.\n# TYPE test_free_bytes gauge\ntest_free_bytes 0\n");
  // Values must survive the text form without needless digits: a large whole number gets no
  // exponent, 0.1 stays 0.1, and 1/3 takes the 17 digits needed to read back the same double.
  setGauge(g, {}, 123456789012.0);
  // The leading line feed ties the match to the start of a sample line, and the trailing one rules
  // out further digits.
  EXPECT_NE(rendered(g).find("\ntest_free_bytes 123456789012\n"), std::string::npos);
  setGauge(g, {}, 0.1);
  EXPECT_NE(rendered(g).find("\ntest_free_bytes 0.1\n"), std::string::npos);
  setGauge(g, {}, 1.0 / 3);
  EXPECT_NE(rendered(g).find("\ntest_free_bytes 0.33333333333333331\n"), std::string::npos);
}

TEST(MetricsTest, HistogramBucketsAreCumulative) {
  metricFamily& h = histogramFamily("test_duration_seconds", "Durations.", {"stage"}, {0.5, 1, 10});
  // Touching a series makes it appear with zeros in every bucket before its first observation.
  touchSeries(h, {"idle"});
  // Bounds are inclusive and counts add up: 0.2 and 0.5 give 2 at le 0.5, 0.7 makes 3 at le 1, 3.0
  // makes 4 at le 10, and 99 is seen only in +Inf, which equals the count of 5. The sum is 103.4.
  for (double v : {0.2, 0.5, 0.7, 3.0, 99.0}) observe(h, {"run"}, v);
  EXPECT_EQ(rendered(h),
            "# HELP test_duration_seconds Durations.\n"
            "# TYPE test_duration_seconds histogram\n"
            "test_duration_seconds_bucket{stage=\"idle\",le=\"0.5\"} 0\n"
            "test_duration_seconds_bucket{stage=\"idle\",le=\"1\"} 0\n"
            "test_duration_seconds_bucket{stage=\"idle\",le=\"10\"} 0\n"
            "test_duration_seconds_bucket{stage=\"idle\",le=\"+Inf\"} 0\n"
            "test_duration_seconds_sum{stage=\"idle\"} 0\n"
            "test_duration_seconds_count{stage=\"idle\"} 0\n"
            "test_duration_seconds_bucket{stage=\"run\",le=\"0.5\"} 2\n"
            "test_duration_seconds_bucket{stage=\"run\",le=\"1\"} 3\n"
            "test_duration_seconds_bucket{stage=\"run\",le=\"10\"} 4\n"
            "test_duration_seconds_bucket{stage=\"run\",le=\"+Inf\"} 5\n"
            "test_duration_seconds_sum{stage=\"run\"} 103.4\n"
            "test_duration_seconds_count{stage=\"run\"} 5\n");
}

TEST(MetricsTest, RecordingFromManyThreadsLosesNothing) {
  metricFamily& c = counterFamily("test_parallel_total", "Parallel.", {"t"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&c, t] {
      // Four threads share each label value, so every addition contends with others on the same
      // series, and 4 times 1000 must come out as exactly 4000.
      for (int i = 0; i < 1000; i++) addCounter(c, {t % 2 ? "odd" : "even"});
    });
  // All threads are joined before rendering, so the totals are final.
  for (auto& t : threads) t.join();
  EXPECT_NE(rendered(c).find("test_parallel_total{t=\"even\"} 4000\n"), std::string::npos) << rendered(c);
  EXPECT_NE(rendered(c).find("test_parallel_total{t=\"odd\"} 4000\n"), std::string::npos) << rendered(c);
}

// The label is the kind of call without the job's id, which keeps the number of series small. The
// slash inside the query of the last path must not be taken for a path separator.
TEST(MetricsTest, EndpointLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/agents/register", "register"},
      {"/api/agents/heartbeat", "heartbeat"},
      {"/api/agents/jobs/claim", "claim"},
      {"/api/agents/jobs/b-1/logs", "logs"},
      {"/api/agents/jobs/b-1/yaml", "yaml"},
      {"/api/agents/jobs/b-1/complete", "complete"},
      {"/api/agents/jobs/b/artifacts?name=a/b", "artifacts"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(endpointOf(path), want) << path;
}

// The health answer follows the last successful exchange (the answer before any is the agent
// test's: other tests of this process make exchanges of their own).
TEST(MetricsTest, HealthFollowsTheLastSuccess) {
  using namespace std::chrono_literals;
  noteClaim(true);
  EXPECT_TRUE(checkHealth(1h).healthy);
  EXPECT_EQ(checkHealth(1h).reason, "ok");
  // The pause outlasts the 1ms limit used next, while the same success was still fresh under 1h.
  std::this_thread::sleep_for(5ms);
  healthReport stale = checkHealth(1ms);
  EXPECT_FALSE(stale.healthy);
  // The age of a few milliseconds is written as 0s, but the limit keeps its own unit.
  EXPECT_EQ(stale.reason, "no heartbeat or claim has succeeded for 0s (the last claim; limit 1ms)");
  EXPECT_EQ(stale.reason.find('\n'), std::string::npos);
}

TEST(MetricsTest, ListenAddresses) {
  struct {
    const char* text;
    const char* host;
    int port;
  } good[] = {{"127.0.0.1:9252", "127.0.0.1", 9252},
              {":9252", "0.0.0.0", 9252},
              {"[::1]:0", "::1", 0},
              {"localhost:65535", "localhost", 65535}};
  // An empty host means all IPv4 interfaces, the brackets around an IPv6 address are dropped from
  // the host, and 0 and 65535 are the ends of the port range.
  for (const auto& c : good) {
    listenAddress a;
    ASSERT_FALSE(parseListenAddress(c.text, a)) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
  // Among these, 65536 is one past the last port, and ::1:9252 lacks the brackets that would
  // separate address and port.
  for (const char* bad :
       {"", "9252", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x1", "::1:9252", "[::1]9252", "[::1", "h:123456"}) {
    listenAddress a;
    error err = parseListenAddress(bad, a);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.text, std::string("-listen-metrics: \"") + bad + "\" is not HOST:PORT");
  }
}

TEST(MetricsTest, RequestHeads) {
  struct {
    const char* head;
    int refuse;
    bool headOnly;
    const char* path;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x", 0, false, "/metrics"},
      {"GET /healthz?probe=1 HTTP/1.0", 0, false, "/healthz"},
      {"HEAD /metrics HTTP/1.1\r\n", 0, true, "/metrics"},
      {"GET /metrics HTTP/1.1\nAccept: */*", 0, false, "/metrics"},
      {"POST /metrics HTTP/1.1", 405, false, ""},
      {"DELETE / HTTP/1.1", 405, false, ""},
      {"GET /metrics", 400, false, ""},
      {"GET  /metrics HTTP/1.1", 400, false, ""},
      {"GET /a b HTTP/1.1", 400, false, ""},
      {"GET metrics HTTP/1.1", 400, false, ""},
      {"GET /metrics SPDY/3", 400, false, ""},
      {"", 400, false, ""},
      {"\x16\x03\x01\x02", 400, false, ""},
  };
  for (const auto& c : cases) {
    parsedRequest r = parseRequestHead(c.head);
    EXPECT_EQ(r.refuse, c.refuse) << c.head;
    EXPECT_EQ(r.head, c.headOnly) << c.head;
    EXPECT_EQ(r.path, c.path) << c.head;
  }
}

}  // namespace
}  // namespace fx
