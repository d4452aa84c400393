// For tests that hand jobs to the agent: a repository to check out, and a bounded wait for a
// job's report at the local control plane.
#pragma once

#include <chrono>
#include <string>

#include "devplane/devplane.h"

namespace fx::test {

// A bare repository dir/repo.git whose main branch holds one commit (a README), made in and pushed
// from the work tree dir/<work>; its file:// URL.
std::string makeSeedRepo(const std::string& dir, const std::string& work = "seed");

// Whether a complete message of the build has been recorded within the timeout.
bool waitForCompletion(const devPlane& dp, const std::string& buildId, std::chrono::milliseconds timeout);

}  // namespace fx::test
