/*
 * Gives each metric family one accessor that obtains the family on its first call and keeps the
 * reference in a function-local static, so later calls reach the same object. declareAgentMetrics
 * runs at least once through all of these accessors, so the families exist before any event is
 * recorded. Exchanges with the control plane are recorded through countRequest, with endpointOf
 * reducing a request path to its label.
 */
#include "plane/agent_metrics.h"

#include "plane/control_plane.h"
#include "platform/runtime/env.h"

namespace fx {
namespace {

// Job and stage durations run from seconds to hours.
const std::vector<double>& durationBounds() {
  // Upper bounds in seconds, in ascending order and shared by the job and stage histograms so that
  // their buckets compare directly. A 45-second stage falls between 30 and 60; anything over two
  // hours lies beyond the last bound.
  static const std::vector<double> b = {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200};
  return b;
}

}  // namespace

// Label values are passed by position, so the order version, executor, os here must match the list
// that declareAgentMetrics hands to setGauge.
metricFamily& buildInfoMetric() {
  static metricFamily& f = gaugeFamily("ferrolux_agent_build_info",
                                       "The agent's version, executor and operating system.",
                                       {"version", "executor", "os"});
  return f;
}

metricFamily& stateMetric() {
  static metricFamily& f = gaugeFamily(
      "ferrolux_agent_state", "1 for the agent's current state (idle, running, draining, stopping), 0 for the others.",
      {"state"});
  return f;
}

metricFamily& jobsMetric() {
  static metricFamily& f = counterFamily("ferrolux_agent_jobs_total", "Jobs finished, by the outcome reported.",
                                         {"outcome"});
  return f;
}

metricFamily& jobDurationMetric() {
  static metricFamily& f = histogramFamily("ferrolux_agent_job_duration_seconds",
                                           "Time from a job's start to its report, by outcome.", {"outcome"},
                                           durationBounds());
  return f;
}

metricFamily& stageDurationMetric() {
  static metricFamily& f = histogramFamily("ferrolux_agent_stage_duration_seconds",
                                           "Time taken by each stage of a job that ran it.", {"stage"},
                                           durationBounds());
  return f;
}

metricFamily& logBytesMetric() {
  static metricFamily& f = counterFamily("ferrolux_agent_log_bytes_total",
                                         "Build log bytes posted to the control plane (sent) or given up (dropped).",
                                         {"result"});
  return f;
}

metricFamily& logChunksMetric() {
  static metricFamily& f = counterFamily("ferrolux_agent_log_chunks_total",
                                         "Build log chunks posted to the control plane (sent) or given up (dropped).",
                                         {"result"});
  return f;
}

// countRequest fills these labels by position: endpoint first, then result.
metricFamily& requestsMetric() {
  static metricFamily& f = counterFamily("ferrolux_agent_control_plane_requests_total",
                                         "Exchanges with the control plane, by endpoint and result.",
                                         {"endpoint", "result"});
  return f;
}

metricFamily& lastHeartbeatMetric() {
  static metricFamily& f = gaugeFamily("ferrolux_agent_last_heartbeat_success_timestamp_seconds",
                                       "Unix time of the last successful heartbeat; 0 before the first.");
  return f;
}

metricFamily& lastClaimMetric() {
  static metricFamily& f = gaugeFamily("ferrolux_agent_last_claim_success_timestamp_seconds",
                                       "Unix time of the last successful claim; 0 before the first.");
  return f;
}

metricFamily& stateDirFreeMetric() {
  static metricFamily& f = gaugeFamily("ferrolux_agent_state_dir_free_bytes",
                                       "Free space for the agent in the file system of its state folder.");
  return f;
}

// The query is cut before the last slash is sought, so a slash inside a query cannot shift the
// result: "/api/agents/jobs/7/artifacts?name=a/b" gives "artifacts". A path without a slash is
// returned whole, and one ending in a slash gives an empty label. Dropping the build id also keeps
// the number of series from growing with each job.
std::string endpointOf(std::string_view path) {
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void countRequest(std::string_view endpoint, std::string_view result) {
  addCounter(requestsMetric(), {std::string(endpoint), std::string(result)});
}

void declareAgentMetrics(const config& cfg) {
  setGauge(buildInfoMetric(), {std::string(version), cfg.executor, std::string(hostOsName())}, 1);
  // A state's text is its label value, so code that sets the gauge must spell it exactly as here
  // or it would address another series.
  for (const char* s : {"idle", "running", "draining", "stopping"}) touchSeries(stateMetric(), {s});
  for (const char* o : {"PASSED", "FAILED", "CANCELLED"}) {
    touchSeries(jobsMetric(), {o});
    touchSeries(jobDurationMetric(), {o});
  }
  for (const char* r : {"sent", "dropped"}) {
    touchSeries(logBytesMetric(), {r});
    touchSeries(logChunksMetric(), {r});
  }
  // These calls are made for their side effect alone: the first one initialises the accessor's
  // static. Stage and request series are not touched here, so their label values first appear with
  // an event.
  stageDurationMetric();
  requestsMetric();
  lastHeartbeatMetric();
  lastClaimMetric();
  stateDirFreeMetric();
}

}  // namespace fx
