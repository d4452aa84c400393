// For tests that hand jobs to the agent: the one job fixture, its claim message, and a bounded wait
// for a job's report at the local control plane (the repository to check out comes from
// support/job_repo.h).
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "devplane/devplane.h"
#include "plane/records.h"

namespace fx::test {

// A job that runs steps on the "main" branch of repoUrl: build number 1 of the pipeline "web". Tests
// set the other fields they are about.
job shellJob(const std::string& id, std::vector<step> steps, const std::string& repoUrl = "");
// The job as the claim's reply carries it, for the local control plane's job list: the fields of
// shellJob, and commitSha, image and secrets where they are set.
nlohmann::json claimJson(const job& j);

// The settings of a shell agent named "agent-1" that talks to the local control plane dp and keeps
// its state in stateDir; tests set the limits they are about.
config shellAgentConfig(const devPlane& dp, const std::string& stateDir);

// Whether a complete message of the build has been recorded within the timeout.
bool waitForCompletion(const devPlane& dp, const std::string& buildId, std::chrono::milliseconds timeout);

}  // namespace fx::test
