// The start-up sweep: what an earlier run of this state directory left behind when it ended without
// its orderly stop (SIGKILL, a crash, a power cut), removed before the agent claims its first job.
#pragma once

#include <string>

#include "plane/records.h"
#include "platform/runtime/context.h"

namespace fx {

// For each job record in <stateDir>/work (job/job_record.h), in build order:
//  1. every container the record names, and the job's owner container, removed (docker rm -f) where
//     it still exists: only containers this state directory's agent started, so the other agents of
//     a shared engine keep theirs;
//  2. the job's work directory removed, its key files (id_key, deploy_key) first;
//  3. a job that was never reported, reported "FAILED" with "agent restarted during the build";
//  4. the record removed, once the work directory is gone.
// Then every other work directory in <stateDir>/work (a folder named like a build) is removed, key
// files first, unless it (or the work folder itself) holds an agent.token or agent.lock: that is
// another agent's state directory, not a job's. One agent log line for each container and work directory removed and for
// each build reported; a removal that fails is logged and left to the next start.
// The caller holds the state directory's lock, so no job of this state directory runs meanwhile.
void sweepLeftovers(const config& cfg, const std::string& token, const context& stopped);

// The error text of a build that the sweep reports.
inline constexpr const char* restartedDuringBuild = "agent restarted during the build";

}  // namespace fx
