#include "agent/metrics_endpoint.h"

#include <httplib.h>

#include <cstdint>
#include <thread>

#include "agent/health.h"
#include "plane/agent_metrics.h"
#include "platform/agentlog.h"
#include "platform/disk_free.h"
#include "platform/text.h"

namespace fx {
namespace {

// Values that change without an event of their own are read at each scrape.
void sampleGauges(const config& cfg) {
  const agentState now = currentAgentState();
  for (agentState s : {agentState::idle, agentState::running, agentState::draining, agentState::stopping})
    setGauge(stateMetric(), {std::string(stateName(s))}, s == now ? 1 : 0);
  std::uint64_t free = 0;
  if (!freeDiskBytes(cfg.stateDir, free)) setGauge(stateDirFreeMetric(), {}, static_cast<double>(free));
}

}  // namespace

error parseListenAddress(const std::string& text, listenAddress& out) {
  const error bad = makeError(formatf("-listen-metrics: %q is not HOST:PORT", text));
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return bad;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return bad;
  out.host = host.empty() ? "0.0.0.0" : host;
  out.port = n;
  return noError();
}

error startMetricsEndpoint(const config& cfg, duration healthWindow) {
  listenAddress addr;
  if (auto err = parseListenAddress(cfg.listenMetrics, addr)) return err;
  // Lives as long as the process: its thread is never joined.
  auto* svr = new httplib::Server;
  // Two workers: a scraper that keeps its connection open does not hold a health probe.
  svr->new_task_queue = [] { return new httplib::ThreadPool(2); };
  svr->set_keep_alive_timeout(2);
  svr->set_read_timeout(5, 0);
  svr->set_write_timeout(5, 0);
  svr->set_payload_max_length(4096);
  svr->Get("/metrics", [cfg](const httplib::Request&, httplib::Response& res) {
    sampleGauges(cfg);
    res.set_content(renderMetrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  svr->Get("/healthz", [healthWindow](const httplib::Request&, httplib::Response& res) {
    healthReport h = checkHealth(healthWindow);
    res.status = h.healthy ? 200 : 503;
    res.set_content(h.reason + "\n", "text/plain; charset=utf-8");
  });
  int port = addr.port;
  if (port == 0) {
    port = svr->bind_to_any_port(addr.host);
    if (port <= 0) return makeError(formatf("-listen-metrics: cannot listen on %s", cfg.listenMetrics));
  } else if (!svr->bind_to_port(addr.host, port)) {
    return makeError(formatf("-listen-metrics: cannot listen on %s", cfg.listenMetrics));
  }
  const bool v6 = addr.host.find(':') != std::string::npos;
  agentLogf("serving /metrics and /healthz on %s", (v6 ? "[" + addr.host + "]" : addr.host) + ":" + std::to_string(port));
  std::thread([svr] { svr->listen_after_bind(); }).detach();
  return noError();
}

}  // namespace fx
