// One step as a child process: the step context, the output reader, the bounded drain once the
// process has ended, the script file for a script too long for a command line, and the container
// kill at the deadline and at cancellation.
#include "job/step.h"

#include <condition_variable>
#include <exception>
#include <thread>

#include "platform/files/files.h"
#include "platform/processes/shell.h"
#include "platform/runtime/locks.h"
#include "platform/service/stop.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"

namespace fx {

namespace {

// What the reader and the process waiter report to the step's thread.
struct drainState {
  mutex mu;
  std::condition_variable cv;
  bool readerDone FX_GUARDED_BY(mu) = false;
  bool processDone FX_GUARDED_BY(mu) = false;
  error result FX_GUARDED_BY(mu);
};

// Stops the step's container and waits, bounded, until the engine has removed it, so that the name
// can be used again at once. The commands' output and results do not matter.
// After a stop, the wait for the name is left out: no later step of this process will use it, and
// the stop has a bound of its own.
void killContainer(const std::string& name, const stopToken& stop) {
  cancelPair bounded = withTimeout(backgroundContext(), containerRemovalWait);
  cancelOnExit release{bounded.cancel};
  processSpec kill = containerKillCommand(name);
  kill.ctx = bounded.ctx;
  ignoreError(runProcess(kill, captureMode::discard).err);
  processSpec remove = containerRemoveCommand(name);
  remove.ctx = bounded.ctx;
  ignoreError(runProcess(remove, captureMode::discard).err);
  if (stopRequested(stop)) return;
  processSpec inspect = containerInspectCommand(name);
  inspect.ctx = bounded.ctx;
  // The removal may already be under way when rm -f comes: then it fails at once, and only the
  // container's disappearance tells that the removal is done.
  while (!isDone(bounded.ctx)) {
    if (runProcess(inspect, captureMode::discard).err) return;
    waitDone(bounded.ctx, std::chrono::milliseconds(50));
  }
}

// A leading "-" would make the image an option of docker run.
error checkImage(const job& j) {
  if (hasPrefix(j.image, "-")) return errorf("unsafe image name %q", j.image);
  return noError();
}

// docker reads a relative mount source as a volume name: the tree is mounted by its absolute path.
std::string mountSource(const std::string& srcDir) {
  std::string mountDir = srcDir;
  if (!isAbsolutePath(hostPathStyle(), srcDir) && resolvePath(srcDir, mountDir)) mountDir = srcDir;
  return mountDir;
}

}  // namespace

error reclaimWorkspace(const job& j, const std::string& srcDir, const std::string& owner) {
  if (error e = checkImage(j)) return e;
  cancelPair bounded = withTimeout(backgroundContext(), workspaceOwnerWait);
  cancelOnExit release{bounded.cancel};
  processSpec spec = workspaceOwnerCommand(j, mountSource(srcDir), owner);
  spec.ctx = bounded.ctx;
  result<processOutput> r = runProcess(spec, captureMode::discard);
  if (ended(bounded.ctx) == endReason::deadlineExceeded) {
    // Ending the client leaves the container running: it goes by name.
    cancelPair rmBound = withTimeout(backgroundContext(), containerRemovalWait);
    cancelOnExit rmRelease{rmBound.cancel};
    processSpec remove = containerRemoveCommand(workspaceOwnerName(j.buildId));
    remove.ctx = rmBound.ctx;
    ignoreError(runProcess(remove, captureMode::discard).err);
  }
  return r.err;
}

error runStep(const stopToken& stop, const config& cfg, const job& j, int idx, const std::string& script,
              const std::string& srcDir, logStream& ls) {
  return runStepWith(stop, cfg, j, idx, script, srcDir, ls, stepOptions{});
}

namespace {

// The step's process: the docker client or the host shell, with the step's environment, bound to the
// step context (its end terminates the whole tree and ends the reads). What the tree leaves running
// when it ends by itself lives on until the job's process scope closes. scriptFile, when not empty,
// is the host file that holds the script, run from there instead of from the command line.
error stepProcess(const config& cfg, const job& j, int idx, const std::string& script, const std::string& scriptFile,
                  const std::string& srcDir, const context& stepCtx, processSpec& spec) {
  if (cfg.executor == "docker") {
    if (error e = checkImage(j)) return e;
    if (error e = checkDockerSecrets(j)) return e;
    spec.program = "docker";
    const bool treeOfAnotherUser = agentOwnerIds().has_value();
    spec.args = scriptFile.empty() ? dockerArgs(cfg, j, idx, script, mountSource(srcDir), treeOfAnotherUser)
                                   : dockerScriptFileArgs(cfg, j, idx, mountSource(scriptFile), mountSource(srcDir),
                                                          treeOfAnotherUser);
  } else {
    spec = shellCommand(scriptFile.empty() ? script : shellScriptFileCommand(scriptFile), srcDir);
  }
  spec.replaceEnv = true;
  spec.env = stepEnvironment(j);
  spec.ctx = stepCtx;
  spec.killTree = true;
  spec.keepBackground = true;
  return noError();
}

// A script that the host cannot take on a command line goes to a file in the job's work directory
// (the folder that holds srcDir), readable inside a container as well; path is set to it.
error writeScriptFile(const config& cfg, int idx, const std::string& script, const std::string& srcDir,
                      std::string& path) {
  const std::string workDir = dirName(hostPathStyle(), srcDir);
  path = joinPath(workDir, stepScriptFileName(cfg.executor, idx));
  if (error e = writeFile(path, script, 0644)) return prefixError("step script: ", e);
  return noError();
}

// Streams the output of the process (one pipe for both of its streams) into ls and takes its result:
// the stream to its end, then the process. Once the process has ended, the stream gets outputGrace
// more; what background children still write to it after that is read and thrown away by the process
// layer until the record goes (with the job's scope), so that none of them blocks on a full pipe.
error drainStep(childProcess& proc, logStream& ls, duration outputGrace, const context& stepCtx) {
  drainState st;
  auto reader = [&st, &ls](const readFn& r) {
    try {
      ls.pipe(r);
    } catch (...) {
      // The stream is abandoned; the step's result still comes from its process.
    }
    lockGuard lk(st.mu);
    st.readerDone = true;
    st.cv.notify_all();
  };
  auto waiter = [&st, &proc] {
    error e = waitProcess(proc);
    lockGuard lk(st.mu);
    st.result = e;
    st.processDone = true;
    st.cv.notify_all();
  };

  std::thread readTask, waitTask;
  try {
    readTask = std::thread(reader, stdoutReader(proc));
    waitTask = std::thread(waiter);
  } catch (const std::exception& ex) {
    terminateProcess(proc);
    discardOutput(proc);
    if (readTask.joinable()) readTask.join();
    if (waitTask.joinable()) waitTask.join();
    return errorf("start output reader: %s", ex.what());
  }

  error result;
  {
    uniqueLock lk(st.mu);
    while (!st.readerDone && !st.processDone) lk.wait(st.cv);
    if (!st.readerDone) {
      // The process has ended, but something it started still holds its output open.
      const auto graceEnd = std::chrono::steady_clock::now() + outputGrace;
      while (!st.readerDone && lk.waitUntil(st.cv, graceEnd)) {
      }
      if (!st.readerDone) {
        // What the pipe holds now was written within the grace, the process's own last lines among
        // it when the reader has fallen behind: the reader takes that, and only then does the rest
        // go unread.
        lk.unlock();
        finishReads(proc);
        lk.lock();
        while (!st.readerDone) lk.wait(st.cv);
        lk.unlock();
        discardOutput(proc);
        lk.lock();
      }
    }
    // The stream first, then the process, which ends by itself or with the step context.
    while (!st.readerDone || !st.processDone) lk.wait(st.cv);
    result = st.result;
  }
  readTask.join();
  waitTask.join();
  // An ended step context cut the reading short: what is left of the tree still gets its output read.
  if (isDone(stepCtx)) discardOutput(proc);
  return result;
}

}  // namespace

error runStepWith(const stopToken& stop, const config& cfg, const job& j, int idx, const std::string& script,
                  const std::string& srcDir, logStream& ls, const stepOptions& opt) {
  cancelPair bounded = withTimeout(stop.ctx, cfg.stepTimeout);
  cancelOnExit release{bounded.cancel};
  const bool docker = cfg.executor == "docker";
  processSpec spec;
  if (error e = stepProcess(cfg, j, idx, script, "", srcDir, bounded.ctx, spec)) return e;
  if (!fitsCommandLine(spec)) {
    // Only a script that the host cannot take on a command line: every other keeps its own.
    std::string file;
    if (error e = writeScriptFile(cfg, idx, script, srcDir, file)) return e;
    spec = processSpec{};
    if (error e = stepProcess(cfg, j, idx, script, file, srcDir, bounded.ctx, spec)) return e;
  }
  if (docker && opt.beforeContainer) {
    if (error e = opt.beforeContainer(containerName(j.buildId, idx))) return e;
  }

  result<childPtr> started = startProcess(spec, outputPipes::merged);
  if (started.err) return started.err;
  error result = drainStep(*started.value, ls, opt.outputGrace, bounded.ctx);

  switch (ended(bounded.ctx)) {
    case endReason::deadlineExceeded:
      if (docker) killContainer(containerName(j.buildId, idx), stop);
      ignoreError(result);  // how the process ended is the time limit's doing
      return makeError(errorKind::timedOut, formatf("timed out after %s", formatDuration(cfg.stepTimeout)));
    case endReason::canceled:
      // Ending the docker client leaves its container running; the build's container goes with it.
      if (docker) killContainer(containerName(j.buildId, idx), stop);
      break;
    case endReason::none:
      break;
  }
  return result;
}

}  // namespace fx
