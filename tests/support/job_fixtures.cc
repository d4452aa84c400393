/*
 * Builds a job, its claim message and matching agent settings from fixed values, and polls the
 * control plane's recorded completions to learn when a build has ended. A test can change the
 * job's fields between shellJob and claimJson.
 */
#include "support/job_fixtures.h"

#include <thread>
#include <utility>

namespace fx::test {

job shellJob(const std::string& id, std::vector<step> steps, const std::string& repoUrl) {
  job j;
  j.buildId = id;
  j.buildNumber = 1;
  j.pipelineName = "web";
  j.repoUrl = repoUrl;
  j.branch = "main";
  j.steps = std::move(steps);
  return j;
}

config shellAgentConfig(const devPlane& dp, const std::string& stateDir) {
  config cfg;
  cfg.apiURL = baseUrl(dp);
  cfg.name = "agent-1";
  cfg.stateDir = stateDir;
  cfg.executor = "shell";
  return cfg;
}

nlohmann::json claimJson(const job& j) {
  nlohmann::json steps = nlohmann::json::array();
  for (const step& s : j.steps) steps.push_back({{"name", s.name}, {"run", s.run}});
  nlohmann::json m = {{"buildId", j.buildId}, {"buildNumber", j.buildNumber}, {"pipelineName", j.pipelineName},
                      {"repoUrl", j.repoUrl}, {"branch", j.branch},           {"steps", steps}};
  // Empty optional fields are left out of the message altogether, not sent as empty values.
  if (!j.commitSha.empty()) m["commitSha"] = j.commitSha;
  if (!j.image.empty()) m["image"] = j.image;
  if (!j.secrets.empty()) m["secrets"] = j.secrets;
  return m;
}

bool waitForCompletion(const devPlane& dp, const std::string& buildId, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The time is checked before each look, so a timeout of 0 returns false without looking. A
  // completion may be noticed some 50 ms late.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!completions(dp, buildId).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace fx::test
