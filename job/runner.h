// One job's road, from its start to the report.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "plane/records.h"
#include "platform/service/stop.h"

namespace fx {

// Runs one claimed job and reports its outcome to the control plane; returns nothing.
void runJob(const config& cfg, const std::string& token, job j);
// The same, ended by stop: the running step's tree ends at once, a stage under way with a process is
// ended, no later stage runs, and the job is reported "FAILED" with "agent stopped by NAME". A stop
// requested before the call runs nothing (no work directory; the log holds only the closing line).
// Every process the job's steps left running ends with the job, on every way out. The stop reaches
// each stage as the job's stopToken: the stop, and the job's context, which ends with the stop or
// with the control plane's cancellation.
void runJob(const config& cfg, const std::string& token, job j, const stopHandle& stop);

// Called on the runner's thread as each stage of the job body begins ("checkout", "pipeline", "gate",
// "restore", "step", "save", "artifacts", "deploy"). A fault it raises is handled as any unexpected
// fault of that stage.
using stageProbe = std::function<void(std::string_view stage)>;
// The same with a probe, for tests that need a stage to fail in a way that no input makes it.
void testRunJob(const config& cfg, const std::string& token, job j, const stopHandle& stop, const stageProbe& probe);

// Removes the job's work directory; a failure goes to the agent log. When that removal fails after
// the job ran steps in containers (whose files may be root's) and the agent is not root, the tree
// is first given back to the agent by one container of the job's image, then removed again.
void cleanup(const config& cfg, const job& j, const std::string& workDir, bool ranContainers);

}  // namespace fx
