// Start-up, the heartbeat task and the claim loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plane/records.h"
#include "platform/runtime/context.h"
#include "platform/text/error.h"

namespace fx {

// The label list sent at registration: split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> splitLabels(const std::string& labels);

struct tokenResult {
  std::string token;
  error err;
};
// The saved agent token, or a new one from registering.
tokenResult loadOrRegister(const config& cfg);

// Sends one heartbeat, given up once ctx (when given) ends; a failure goes to the agent log, unless
// ctx has ended.
void heartbeat(const config& cfg, const std::string& token, const context& ctx = nullptr);

struct claimResult {
  std::optional<job> claimed;  // none when the control plane had nothing (204)
  error err;
};
// Sends one claim, given up once ctx (when given) ends.
claimResult claim(const config& cfg, const std::string& token, const context& ctx = nullptr);

// Start-up in its fixed order, then the heartbeat task and the claim loop, as a Windows service when
// the service control manager started the program (platform/service/service.h). Never returns.
[[noreturn]] void runAgent(int argc, char** argv);

}  // namespace fx
