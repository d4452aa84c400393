#include "job/runner.h"

#include "platform/agentlog.h"

namespace fx {

// The job road is not wired yet: a claimed job is logged and left unreported.
void runJob(const config& cfg, const std::string& token, job j) {
  (void)cfg;
  (void)token;
  agentLogf("build #%d %s started (%s)", j.buildNumber, j.pipelineName, j.buildId);
}

}  // namespace fx
