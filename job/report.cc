/*
 * Posts a build's outcome to the control plane, repeating the same body until one attempt
 * succeeds; if all fail, the caller is not told.
 */
#include "job/report.h"

#include <chrono>

#include "plane/control_plane.h"
#include "platform/service/agentlog.h"

namespace fx {

namespace {

// Pauses add up on the calling thread: with a 2-second base, five failures wait 2+4+6+8+10 = 30
// seconds.
constexpr int completeAttempts = 5;

}  // namespace

void sendComplete(const config& cfg, const std::string& token, const std::string& buildId, const std::string& body,
                  const context& stopped) {
  const std::string path = jobPath(buildId, "/complete");
  for (int attempt = 1; attempt <= completeAttempts; attempt++) {
    apiResult r = api(cfg, token, "POST", path, body, nullptr);
    if (!r.err) return;
    agentWarn("complete: " + r.err.text);
    (void)waitDone(stopped, cfg.waits.completeRetry * attempt);
  }
}

}  // namespace fx
