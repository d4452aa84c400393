/*
 * Answers what the agent is doing and whether the control plane still responds, from one
 * mutex-guarded record shared by the claim loop, the heartbeat thread and the metrics listener.
 * The claim loop brackets a job with jobStarted and jobEnded, and both exchange kinds feed the
 * same last-success time. Stop and drain requests are not stored here but asked for whenever the
 * state is read.
 */
#include "agent/health.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "plane/agent_metrics.h"
#include "platform/service/drain.h"
#include "platform/service/stop.h"
#include "platform/text/text.h"

namespace fx {
namespace {

struct healthState {
  std::mutex mu;
  bool jobRunning = false;
  std::string job;  // what runs, for the status line
  // Empty until the first success. Steady time, so that setting the wall clock cannot change the
  // measured age.
  std::optional<std::chrono::steady_clock::time_point> lastOk;
  const char* lastOkWhat = "";
};

healthState& state() {
  static healthState* s = new healthState;  // never destroyed: read by the metrics thread to the end
  return *s;
}

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void noteExchange(bool ok, const char* what, metricFamily& gauge) {
  // A failure leaves the earlier success in place, so health lapses by age and not on a single
  // failed exchange.
  if (!ok) return;
  setGauge(gauge, {}, unixNow());
  healthState& s = state();
  std::lock_guard lk(s.mu);
  s.lastOk = std::chrono::steady_clock::now();
  s.lastOkWhat = what;
}

}  // namespace

agentState currentAgentState() {
  // The order is the precedence: a job still running during a drain reports draining, not running.
  if (stopRequested(agentStop())) return agentState::stopping;
  if (currentDrain().draining) return agentState::draining;
  healthState& s = state();
  std::lock_guard lk(s.mu);
  return s.jobRunning ? agentState::running : agentState::idle;
}

std::string_view stateName(agentState s) {
  switch (s) {
    case agentState::idle:
      return "idle";
    case agentState::running:
      return "running";
    case agentState::draining:
      return "draining";
    case agentState::stopping:
      return "stopping";
  }
  return "idle";
}

void jobStarted(std::string_view what) {
  healthState& s = state();
  std::lock_guard lk(s.mu);
  s.jobRunning = true;
  s.job = std::string(what);
}

void jobEnded() {
  healthState& s = state();
  std::lock_guard lk(s.mu);
  s.jobRunning = false;
  s.job.clear();
}

void noteHeartbeat(bool ok) { noteExchange(ok, "heartbeat", lastHeartbeatMetric()); }

void noteClaim(bool ok) { noteExchange(ok, "claim", lastClaimMetric()); }

healthReport checkHealth(duration window) {
  healthState& s = state();
  std::lock_guard lk(s.mu);
  if (!s.lastOk) return {false, "no heartbeat or claim has succeeded yet"};
  const duration age = std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - *s.lastOk);
  // Strictly greater: with a 45 s window, an age of exactly 45 s still passes.
  if (age > window)
    return {false, formatf("no heartbeat or claim has succeeded for %s (the last %s; limit %s)",
                           roundDuration(age, std::chrono::seconds(1)), s.lastOkWhat, window)};
  return {true, "ok"};
}

std::string statusLine() {
  // Read before the lock below, because currentAgentState takes the same non-recursive mutex.
  const agentState st = currentAgentState();
  std::string job;
  {
    healthState& s = state();
    std::lock_guard lk(s.mu);
    job = s.job;
  }
  std::string line(stateName(st));
  if (!job.empty()) line += ": " + job;
  return line;
}

}  // namespace fx
