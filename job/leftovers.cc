#include "job/leftovers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "job/job_record.h"
#include "job/report.h"
#include "job/step.h"
#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/files/walk.h"
#include "platform/processes/process.h"
#include "platform/service/agentlog.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"

namespace fx {

namespace {

// How long one container's removal may take.
constexpr auto containerRemovalBound = std::chrono::seconds(60);

struct workEntries {
  std::vector<std::string> records;  // record files, by name
  std::vector<std::string> dirs;     // folders named like a build
  std::vector<std::string> partial;  // a record's new text that a crash left unfinished
};

// The entries of the work folder that the sweep looks at, in byte-wise order of their names.
workEntries listWork(const std::string& workRoot) {
  workEntries out;
  walkTree(workRoot, [&](const walkEntry& e) {
    if (e.relPath.empty()) return e.kind == fileKind::directory ? walkAction::proceed : walkAction::stop;
    const std::string name(e.name);
    if (e.kind == fileKind::regular && !recordedBuildId(name).empty()) out.records.push_back(name);
    if (e.kind == fileKind::regular && hasSuffix(name, ".job.tmp") &&
        !recordedBuildId(name.substr(0, name.size() - 4)).empty())
      out.partial.push_back(name);
    if (e.kind == fileKind::directory && isSafeIdentifier(name)) out.dirs.push_back(name);
    return walkAction::skipDir;
  });
  return out;
}

// Removes the container when it still exists; true when it is gone.
bool removeContainer(const std::string& name, const context& stopped) {
  cancelPair bounded = withTimeout(stopped, containerRemovalBound);
  cancelOnExit release{bounded.cancel};
  processSpec rm = containerRemoveCommand(name);
  rm.ctx = bounded.ctx;
  // docker rm -f names what it removed on its standard output, and says nothing there (with
  // status 0) for a container that is not there.
  processResult r = runProcess(rm, captureMode::stdoutOnly);
  if (r.err) {
    agentLogf("could not remove container %s left by an earlier run: %v", name, r.err);
    return false;
  }
  if (trimSpace(r.output) == name) agentLogf("removed container %s left by an earlier run", name);
  return true;
}

// Removes a work directory, its key files first; true when it is gone. With the image of the job's
// containers, files they left that the agent cannot remove are first given back to it.
bool removeWorkDir(const std::string& dir, const std::string& buildId, const std::string& image) {
  if (pathMissing(dir)) return true;
  for (const char* key : {"id_key", "deploy_key"}) {
    const std::string path = joinPath(dir, key);
    if (!pathMissing(path)) (void)removeTree(path);  // a failure shows in the tree's removal
  }
  error err = removeTree(dir);
  if (err && !image.empty()) {
    if (std::optional<std::string> owner = agentOwnerIds()) {
      job j;
      j.buildId = buildId;
      j.image = image;
      (void)reclaimWorkspace(j, joinPath(dir, "src"), *owner);  // its failure shows in the second removal's
      err = removeTree(dir);
    }
  }
  if (err) {
    agentLogf("could not remove work directory %s left by an earlier run: %v", dir, err);
    return false;
  }
  agentLogf("removed work directory %s left by an earlier run", dir);
  return true;
}

// Another agent's state directory inside this one's work folder (two state directories nested by
// mistake) is not a job's work directory.
bool holdsAgentState(const std::string& dir) {
  return !pathMissing(joinPath(dir, "agent.token")) || !pathMissing(joinPath(dir, "agent.lock"));
}

// Only names this agent gives its containers: nothing in a record can become an option of docker.
bool ownContainerName(const std::string& buildId, const std::string& name) {
  return hasPrefix(name, "frv-" + buildId + "-");
}

void sweepRecord(const config& cfg, const std::string& token, const std::string& workRoot, const std::string& file,
                 const context& stopped) {
  jobRecord r;
  if (error e = readJobRecord(joinPath(workRoot, file), r)) {
    agentLogf("job record %s: %v", joinPath(workRoot, file), e);
    return;
  }
  std::vector<std::string> containers;
  for (const auto& name : r.containers) {
    if (ownContainerName(r.buildId, name) && std::find(containers.begin(), containers.end(), name) == containers.end())
      containers.push_back(name);
  }
  // The container that gives a job's files back may have been under way too.
  if (!r.image.empty()) containers.push_back(workspaceOwnerName(r.buildId));
  bool containersGone = true;
  for (const auto& name : containers) containersGone = removeContainer(name, stopped) && containersGone;

  const bool dirGone = removeWorkDir(joinPath(workRoot, r.buildId), r.buildId, r.image);
  if (!r.reported) {
    sendComplete(cfg, token, r.buildId, completeBody("", restartedDuringBuild, {}, "FAILED"), stopped);
    agentLogf("build %s was under way when the agent last ended: reported FAILED (%s)", r.buildId,
              restartedDuringBuild);
    if (!dirGone || !containersGone) (void)noteReported(r);
  }
  if (dirGone && containersGone) {
    if (error e = removeJobRecord(r)) agentLogf("job record %s: %v", r.path, e);
  }
}

}  // namespace

void sweepLeftovers(const config& cfg, const std::string& token, const context& stopped) {
  const std::string workRoot = joinPath(cfg.stateDir, "work");
  if (pathMissing(workRoot)) return;
  workEntries found = listWork(workRoot);
  for (const auto& file : found.partial) (void)removeTree(joinPath(workRoot, file));
  for (const auto& file : found.records) {
    if (isDone(stopped)) return;
    sweepRecord(cfg, token, workRoot, file, stopped);
  }
  // A work folder that is itself another agent's state directory (the two nested by mistake) holds
  // that agent's folders, not this one's work directories: only the recorded jobs are this agent's.
  if (holdsAgentState(workRoot)) return;
  for (const auto& name : found.dirs) {
    if (isDone(stopped)) return;
    const std::string dir = joinPath(workRoot, name);
    if (pathMissing(dir) || holdsAgentState(dir)) continue;  // gone with its record, or not a job's
    (void)removeWorkDir(dir, name, "");
  }
}

}  // namespace fx
