// Process result texts and capture plans shared by every host.
#include <cstdio>

#include "platform/process.h"
#include "platform/process_detail.h"

namespace fx {

error exitStatusError(long long code) {
  if (code == 0) return noError();
  char buf[64];
  if (code >= 65536)
    std::snprintf(buf, sizeof buf, "exit status 0x%llx", static_cast<unsigned long long>(code));
  else
    std::snprintf(buf, sizeof buf, "exit status %lld", code);
  return makeError(buf);
}

spawnPlan capturePlan(captureMode mode) {
  switch (mode) {
    case captureMode::discard:
      return {outputTo::null, outputTo::null};
    case captureMode::combined:
      return {outputTo::pipe, outputTo::stdoutPipe};
    case captureMode::stdoutOnly:
      return {outputTo::pipe, outputTo::null};
  }
  return {};
}

}  // namespace fx
