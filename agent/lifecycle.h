// Start-up, the heartbeat task and the claim loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plane/records.h"
#include "platform/error.h"

namespace fx {

// The label list sent at registration: split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> splitLabels(const std::string& labels);

struct tokenResult {
  std::string token;
  error err;
};
// The saved agent token, or a new one from registering.
tokenResult loadOrRegister(const config& cfg);

// Sends one heartbeat; a failure goes to the agent log.
void heartbeat(const config& cfg, const std::string& token);

struct claimResult {
  std::optional<job> claimed;  // none when the control plane had nothing (204)
  error err;
};
claimResult claim(const config& cfg, const std::string& token);

// Start-up in its fixed order, then the heartbeat task and the claim loop. Never returns.
[[noreturn]] void runAgent(int argc, char** argv);

}  // namespace fx
