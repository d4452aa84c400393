// For tests that hand jobs to the agent: a bounded wait for a job's report at the local control plane
// (the repository to check out comes from support/job_repo.h).
#pragma once

#include <chrono>
#include <string>

#include "devplane/devplane.h"

namespace fx::test {

// Whether a complete message of the build has been recorded within the timeout.
bool waitForCompletion(const devPlane& dp, const std::string& buildId, std::chrono::milliseconds timeout);

}  // namespace fx::test
