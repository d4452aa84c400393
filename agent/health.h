// What the agent is doing and how its last exchanges with the control plane went: the state of the
// metrics, the answer of /healthz and the status lines for the service manager.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/duration.h"

namespace fx {

enum class agentState { idle, running, draining, stopping };

// The agent's state now: stopping once a stop was requested, draining during a drain, running while
// a job runs, idle otherwise.
agentState currentAgentState();
std::string_view stateName(agentState s);
// Marks the start and the end of a job, with the text the status line shows while it runs.
void jobStarted(std::string_view what);
void jobEnded();

// The result of one heartbeat or claim exchange.
void noteHeartbeat(bool ok);
void noteClaim(bool ok);

// Healthy while the last successful heartbeat or claim is at most window old.
struct healthReport {
  bool healthy = false;
  std::string reason;  // one line: "ok", or why not
};
healthReport checkHealth(duration window);

// The STATUS= line for the service manager: the state and, while a job runs, which job.
std::string statusLine();

}  // namespace fx
