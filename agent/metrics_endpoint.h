// The agent's own HTTP listener for operators (-listen-metrics): GET /metrics in the Prometheus text
// format and GET /healthz, 200 while the last heartbeat or claim succeeded within the health window
// and 503 with a one-line reason otherwise.
#pragma once

#include <string>

#include "plane/records.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

struct listenAddress {
  std::string host;  // "0.0.0.0" for ":PORT"
  int port = 0;
};
// "HOST:PORT", "[V6]:PORT" or ":PORT" (every address); PORT 0 picks a free one.
[[nodiscard]] error parseListenAddress(const std::string& text, listenAddress& out);

// Starts serving on cfg.listenMetrics on a thread of its own, for the life of the process; logs the
// address it listens on. An address that cannot be parsed or bound is an error.
[[nodiscard]] error startMetricsEndpoint(const config& cfg, duration healthWindow);

}  // namespace fx
