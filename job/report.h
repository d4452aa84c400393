// The complete message of a build, sent with its retries.
#pragma once

#include <string>

#include "plane/records.h"
#include "platform/runtime/context.h"

namespace fx {

// Sends body as buildId's complete message: at most 5 attempts; after failed attempt n, "complete:"
// and the error go to the agent log and the next attempt waits n times cfg.waits.completeRetry (2, 4,
// 6, 8, 10 seconds, also after the fifth). Once stopped has ended, the pauses end at once (the
// attempts go on without them).
void sendComplete(const config& cfg, const std::string& token, const std::string& buildId, const std::string& body,
                  const context& stopped);

}  // namespace fx
