/*
 * Turns the -listen-metrics text into a bound listener and answers two paths on it. Parsing and
 * binding finish before serving starts, so their errors reach the caller at start-up. Each request
 * then computes its answer afresh: a scrape first refreshes the sampled gauges, and a health check
 * asks checkHealth with the window given at the start.
 */
#include "agent/metrics_endpoint.h"

#include <cstdint>

#include "agent/health.h"
#include "plane/agent_metrics.h"
#include "platform/files/files.h"
#include "platform/net/http_serve.h"
#include "platform/net/tcp.h"
#include "platform/service/agentlog.h"
#include "platform/text/text.h"

namespace fx {
namespace {

// Values that change without an event of their own are read at each scrape.
void sampleGauges(const config& cfg) {
  // Read once, so that exactly one of the four state series is 1 even if the state changes during
  // the loop.
  const agentState now = currentAgentState();
  for (agentState s : {agentState::idle, agentState::running, agentState::draining, agentState::stopping})
    setGauge(stateMetric(), {std::string(stateName(s))}, s == now ? 1 : 0);
  std::uint64_t free = 0;
  // When the free space cannot be read, the gauge is not touched.
  if (!freeDiskBytes(cfg.stateDir, free)) setGauge(stateDirFreeMetric(), {}, static_cast<double>(free));
}

}  // namespace

error parseListenAddress(const std::string& text, listenAddress& out) {
  const auto bad = [&] { return makeError(errorKind::invalid, formatf("-listen-metrics: %q is not HOST:PORT", text)); };
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // For "[::1]:9100" the bracket closes at index 4, which gives host "::1" and port "9100".
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // Exactly one colon: a bare "::1:9100" is refused, since its host needs brackets.
    if (colon == std::string::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits keep n at 99999 or less, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return bad();
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return bad();
  out.host = host.empty() ? "0.0.0.0" : host;
  out.port = n;
  return noError();
}

error startMetricsEndpoint(const config& cfg, duration healthWindow) {
  listenAddress addr;
  if (auto err = parseListenAddress(cfg.listenMetrics, addr)) return err;
  socketHandle listener = noSocket;
  int port = 0;
  if (auto err = listenTcp(addr.host, addr.port, listener, port))
    return prefixError(formatf("-listen-metrics: cannot listen on %s: ", cfg.listenMetrics), err);
  // The parser removed the brackets, so an IPv6 host gets them back for the log.
  const bool v6 = addr.host.find(':') != std::string::npos;
  agentLogf("serving /metrics and /healthz on %s",
            (v6 ? "[" + addr.host + "]" : addr.host) + ":" + std::to_string(port));
  // The handler holds copies, since it outlives this call.
  serveHttp(listener, [cfg, healthWindow](std::string_view path) -> httpAnswer {
    if (path == "/metrics") {
      sampleGauges(cfg);
      return {200, "text/plain; version=0.0.4; charset=utf-8", renderMetrics()};
    }
    if (path == "/healthz") {
      healthReport h = checkHealth(healthWindow);
      return {h.healthy ? 200 : 503, "text/plain; charset=utf-8", h.reason + "\n"};
    }
    return {404, "text/plain; charset=utf-8", "not found\n"};
  });
  return noError();
}

}  // namespace fx
