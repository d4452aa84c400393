// Pieces of the child-process code shared by the hosts' source files; not for use elsewhere.
#pragma once

#include <chrono>

#include "platform/process.h"

namespace fx {

// How long a capture keeps reading after the process has ended, for output that processes it left
// behind still hold open.
inline constexpr auto kCaptureGrace = std::chrono::seconds(2);

enum class outputTo { pipe, null, stdoutPipe };

// Where the child's standard output and standard error go; standard input is always the null device.
struct spawnPlan {
  outputTo out = outputTo::pipe;
  outputTo err = outputTo::pipe;  // stdoutPipe: the same pipe as standard output
};

// The plan of a run that captures its output as mode says.
spawnPlan capturePlan(captureMode mode);

}  // namespace fx
