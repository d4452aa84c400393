// One step as a child process: the step context, the two output readers, the bounded drain once the
// process has ended, and the container kill at the deadline and at cancellation.
#include "job/step.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/stop.h"
#include "platform/text.h"

namespace fx {

namespace {

// What the readers and the process waiter report to the step's thread.
struct drainState {
  std::mutex mu;
  std::condition_variable cv;
  int readersLeft = 0;
  bool processDone = false;
  error result;
};

// Stops the step's container and waits, bounded, until the engine has removed it, so that the name
// can be used again at once. The commands' output and results do not matter.
// When the agent is stopping, the wait for the name is left out: no later step of this process will
// use it, and the stop has a bound of its own.
void killContainer(const std::string& name) {
  cancelPair bounded = withTimeout(backgroundContext(), containerRemovalWait);
  cancelOnExit release{bounded.cancel};
  processSpec kill = containerKillCommand(name);
  kill.ctx = bounded.ctx;
  (void)runProcess(kill, captureMode::discard);
  processSpec remove = containerRemoveCommand(name);
  remove.ctx = bounded.ctx;
  (void)runProcess(remove, captureMode::discard);
  if (stopRequested(agentStop())) return;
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
  processResult r = runProcess(spec, captureMode::discard);
  if (ended(bounded.ctx) == endReason::deadlineExceeded) {
    // Ending the client leaves the container running: it goes by name.
    cancelPair rmBound = withTimeout(backgroundContext(), containerRemovalWait);
    cancelOnExit rmRelease{rmBound.cancel};
    processSpec remove = containerRemoveCommand(workspaceOwnerName(j.buildId));
    remove.ctx = rmBound.ctx;
    (void)runProcess(remove, captureMode::discard);
  }
  return r.err;
}

error runStep(const context& parentCtx, const config& cfg, const job& j, int idx, const std::string& script,
              const std::string& srcDir, logStream& ls) {
  return runStepWith(parentCtx, cfg, j, idx, script, srcDir, ls, stepOptions{});
}

namespace {

// The step's process: the docker client or the host shell, with the step's environment, bound to the
// step context (its end terminates the whole tree and ends the reads). What the tree leaves running
// when it ends by itself lives on until the job's process scope closes.
error stepProcess(const config& cfg, const job& j, int idx, const std::string& script, const std::string& srcDir,
                  const context& stepCtx, processSpec& spec) {
  if (cfg.executor == "docker") {
    if (error e = checkImage(j)) return e;
    spec.program = "docker";
    spec.args = dockerArgs(cfg, j, idx, script, mountSource(srcDir));
  } else {
    spec = shellCommand(script, srcDir);
  }
  spec.replaceEnv = true;
  spec.env = stepEnvironment(j);
  spec.ctx = stepCtx;
  spec.killTree = true;
  spec.keepBackground = true;
  return noError();
}

// Streams both outputs of the process into ls and takes its result: both streams to their end, then
// the process. Once the process has ended, the streams get outputGrace more; output that a background
// child still holds open after that is no longer read (the child itself is left to the step context
// or to the job's scope).
error drainStep(childProcess& proc, logStream& ls, duration outputGrace) {
  drainState st;
  auto reader = [&st, &ls](readFn r) {
    try {
      ls.pipe(r);
    } catch (...) {
      // The stream is abandoned; the step's result still comes from its process.
    }
    std::lock_guard lk(st.mu);
    st.readersLeft--;
    st.cv.notify_all();
  };
  auto waiter = [&st, &proc] {
    error e = waitProcess(proc);
    std::lock_guard lk(st.mu);
    st.result = e;
    st.processDone = true;
    st.cv.notify_all();
  };

  std::thread outTask, errTask, waitTask;
  try {
    {
      std::lock_guard lk(st.mu);
      st.readersLeft = 2;
    }
    outTask = std::thread(reader, stdoutReader(proc));
    errTask = std::thread(reader, stderrReader(proc));
    waitTask = std::thread(waiter);
  } catch (const std::exception& ex) {
    terminateProcess(proc);
    abortReads(proc);
    if (outTask.joinable()) outTask.join();
    if (errTask.joinable()) errTask.join();
    if (waitTask.joinable()) waitTask.join();
    return errorf("start output readers: %s", ex.what());
  }

  {
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.readersLeft == 0 || st.processDone; });
    if (st.readersLeft > 0) {
      // The process has ended, but something it started still holds its output open.
      if (!st.cv.wait_for(lk, outputGrace, [&] { return st.readersLeft == 0; })) {
        lk.unlock();
        abortReads(proc);
        lk.lock();
      }
    }
    // Both streams first, then the process, which ends by itself or with the step context.
    st.cv.wait(lk, [&] { return st.readersLeft == 0 && st.processDone; });
  }
  outTask.join();
  errTask.join();
  waitTask.join();
  return st.result;
}

}  // namespace

error runStepWith(const context& parentCtx, const config& cfg, const job& j, int idx, const std::string& script,
                  const std::string& srcDir, logStream& ls, const stepOptions& opt) {
  cancelPair bounded = withTimeout(parentCtx, cfg.stepTimeout);
  cancelOnExit release{bounded.cancel};
  const bool docker = cfg.executor == "docker";
  processSpec spec;
  if (error e = stepProcess(cfg, j, idx, script, srcDir, bounded.ctx, spec)) return e;
  if (docker && opt.beforeContainer) {
    if (error e = opt.beforeContainer(containerName(j.buildId, idx))) return e;
  }

  startResult started = startProcess(spec);
  if (started.err) return started.err;
  error result = drainStep(*started.proc, ls, opt.outputGrace);

  switch (ended(bounded.ctx)) {
    case endReason::deadlineExceeded:
      if (docker) killContainer(containerName(j.buildId, idx));
      return errorf("timed out after %s", formatDuration(cfg.stepTimeout));
    case endReason::canceled:
      // Ending the docker client leaves its container running; the build's container goes with it.
      if (docker) killContainer(containerName(j.buildId, idx));
      break;
    case endReason::none:
      break;
  }
  return result;
}

}  // namespace fx
