// Read access to what the local control plane recorded, and waiting for it.
#include "devplane/devplane_state.h"

namespace fx {

namespace {

// Runs pick with dp.mu held, so pick must return a copy and must not call anything that locks
// dp.mu again. An unknown build gives an empty T, the same as a build with nothing recorded.
template <typename T, typename F>
T fromBuild(const devPlane& dp, const std::string& buildId, F pick) {
  std::lock_guard lock(dp.mu);
  auto it = dp.builds.find(buildId);
  if (it == dp.builds.end()) return T{};
  return pick(it->second);
}

}  // namespace

// The copy can include requests still being served, with handled false.
std::vector<recordedRequest> requests(const devPlane& dp) {
  std::lock_guard lock(dp.mu);
  return dp.log;
}

bool waitForRequest(devPlane& dp, const std::function<bool(const recordedRequest&)>& pred,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(dp.mu);
  // The condition is tested before the first wait, so a request handled earlier counts too. pred
  // runs under dp.mu and must not call functions here that lock it.
  return dp.changed.wait_for(lock, timeout, [&] {
    for (const auto& r : dp.log)
      if (r.handled && pred(r)) return true;
    return false;
  });
}

bool waitLastJobComplete(devPlane& dp, std::chrono::milliseconds timeout) {
  std::unique_lock lock(dp.mu);
  return dp.changed.wait_for(lock, timeout, [&] {
    // An empty queue alone is not enough: before the first hand-out there is no build to look up.
    // Only the last job handed out is checked for a completion, not the ones before it.
    if (!dp.pendingJobs.empty() || !dp.handedOutAny) return false;
    auto it = dp.builds.find(dp.lastHandedOut);
    return it != dp.builds.end() && !it->second.completes.empty();
  });
}

std::string logText(const devPlane& dp, const std::string& buildId) {
  return fromBuild<std::string>(dp, buildId, [](const buildRecord& b) {
    std::string out;
    // The map iterates by ascending seq, so seq 2 "b" arriving before seq 1 "a" still reads "ab";
    // gaps are passed over silently. logChunks keeps the arrival order instead.
    for (const auto& [seq, text] : b.bySeq) out += text;
    return out;
  });
}

std::vector<std::pair<std::int64_t, std::string>> logChunks(const devPlane& dp, const std::string& buildId) {
  return fromBuild<std::vector<std::pair<std::int64_t, std::string>>>(dp, buildId,
                                                                      [](const buildRecord& b) { return b.chunks; });
}

std::vector<nlohmann::json> completions(const devPlane& dp, const std::string& buildId) {
  return fromBuild<std::vector<nlohmann::json>>(dp, buildId, [](const buildRecord& b) { return b.completes; });
}

std::vector<std::string> pipelineFiles(const devPlane& dp, const std::string& buildId) {
  return fromBuild<std::vector<std::string>>(dp, buildId, [](const buildRecord& b) { return b.yamls; });
}

std::vector<storedArtifact> artifacts(const devPlane& dp, const std::string& buildId) {
  return fromBuild<std::vector<storedArtifact>>(dp, buildId, [](const buildRecord& b) { return b.artifacts; });
}

}  // namespace fx
