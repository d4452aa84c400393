// The agent's metrics, one function per family (names, help texts, label names and buckets are all
// here), recorded by the floors that see the events and served by the agent's metrics endpoint.
#pragma once

#include <string>
#include <string_view>

#include "plane/records.h"
#include "platform/runtime/metrics.h"

namespace fx {

// ferrolux_agent_build_info{version,executor,os}: 1.
metricFamily& buildInfoMetric();
// ferrolux_agent_state{state}: 1 for the agent's state (idle, running, draining, stopping), 0 for
// the others.
metricFamily& stateMetric();
// ferrolux_agent_jobs_total{outcome}: finished jobs by their reported outcome.
metricFamily& jobsMetric();
// ferrolux_agent_job_duration_seconds{outcome}: from the start line to the report.
metricFamily& jobDurationMetric();
// ferrolux_agent_stage_duration_seconds{stage}: checkout, pipeline, gate, cache_restore, steps,
// cache_save, artifacts, deploy.
metricFamily& stageDurationMetric();
// ferrolux_agent_log_bytes_total{result} and ferrolux_agent_log_chunks_total{result}: build log
// chunks posted ("sent") or given up after every attempt ("dropped").
metricFamily& logBytesMetric();
metricFamily& logChunksMetric();
// ferrolux_agent_control_plane_requests_total{endpoint,result}: endpoint register, heartbeat, claim,
// logs, yaml, complete, artifacts; result ok, http_error (status 400 or more), failed (no reply) or
// bad_reply (a reply that does not decode).
metricFamily& requestsMetric();
// ferrolux_agent_last_heartbeat_success_timestamp_seconds, ..._last_claim_success_...: Unix time
// of the last successful exchange, 0 before the first.
metricFamily& lastHeartbeatMetric();
metricFamily& lastClaimMetric();
// ferrolux_agent_state_dir_free_bytes: free space for the agent in the state folder's file system.
metricFamily& stateDirFreeMetric();

// The endpoint label of a control-plane path ("/api/agents/jobs/<id>/logs" -> "logs").
std::string endpointOf(std::string_view path);
// Counts one exchange of endpoint with its result.
void countRequest(std::string_view endpoint, std::string_view result);

// Makes every family with the series an operator looks for before the first event (the job
// outcomes, the states, the log results) and sets the build info.
void declareAgentMetrics(const config& cfg);

}  // namespace fx
