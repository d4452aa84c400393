#include "job/runner.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "deploy/ssh_deploy.h"
#include "job/checkout.h"
#include "job/job_record.h"
#include "job/repo_pipeline.h"
#include "job/report.h"
#include "job/step.h"
#include "logstream/log_stream.h"
#include "plane/agent_metrics.h"
#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/runtime/env.h"
#include "platform/service/agentlog.h"
#include "platform/service/stop.h"
#include "platform/text/paths.h"
#include "workspace/artifacts.h"
#include "workspace/cache.h"
#include "workspace/secret_gate.h"

namespace fx {

namespace {

struct jobState {
  std::string status = "PASSED";
  std::string errMsg;
  std::string sha;
  std::vector<finding> findings;
  bool ranContainers = false;  // a step was started with the docker executor
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Observes the time from its making to its end as the stage's duration.
struct stageClock {
  explicit stageClock(const char* name) : stage(name) {}
  stageClock(const stageClock&) = delete;
  stageClock& operator=(const stageClock&) = delete;
  ~stageClock() { observe(stageDurationMetric(), {stage}, secondsSince(started)); }
  const char* stage;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

void fail(jobState& st, std::string status, std::string errMsg) {
  st.status = std::move(status);
  st.errMsg = std::move(errMsg);
}

// A stop of the agent fails the job whatever the stage under way made of it: true when it did.
bool failOnStop(const stopToken& stop, jobState& st) {
  if (!stopRequested(stop)) return false;
  fail(st, "FAILED", "agent stopped by " + stopName(stop.stop));
  return true;
}

// The job body: each failure, cancellation or stop ends it at once.
void runBody(const config& cfg, const std::string& token, job& j, const stopToken& stop, const stageProbe& probe,
             logStream& ls, const std::string& workDir, const std::string& srcDir, jobRecord& rec, jobState& st) {
  const auto stageBegins = [&probe](std::string_view stage) {
    if (probe) probe(stage);
  };
  if (auto err = makeDirs(workDir, 0700)) return fail(st, "FAILED", err.text);
  ls.printf("[Ferrolux] Build #%d for %s on agent %s (%s, executor=%s)", j.buildNumber, j.pipelineName, cfg.name,
            hostOsName(), cfg.executor);

  stageBegins("checkout");
  result<std::string> co = [&] {
    stageClock clock{"checkout"};
    return checkout(stop, j, workDir, srcDir, ls, cfg.stateDir);
  }();
  st.sha = co.value;
  if (failOnStop(stop, st)) return ignoreError(co.err);  // the stop is the outcome
  if (co.err) return fail(st, "FAILED", "checkout failed: " + co.err.text);

  if (j.useRepoYaml) {
    stageBegins("pipeline");
    {
      stageClock clock{"pipeline"};
      loadRepoYaml(cfg, token, j, srcDir, ls);
    }
    if (failOnStop(stop, st)) return;
  }

  if (j.secretGate) {
    stageBegins("gate");
    ls.line("[Security Gate] Scanning workspace for leaked secrets...");
    {
      stageClock clock{"gate"};
      st.findings = scanSecrets(srcDir);
    }
    if (failOnStop(stop, st)) return;
    if (!st.findings.empty()) {
      for (const auto& f : st.findings) ls.printf("[Security Gate]   %s: %s", f.file, f.rule);
      return fail(st, "FAILED", formatf("Secret Leak Gate blocked build: %d finding(s)", st.findings.size()));
    }
    ls.line("[Security Gate] Passed (0 secret leaks detected).");
  }

  if (!j.cachePaths.empty()) {
    stageBegins("restore");
    {
      stageClock clock{"cache_restore"};
      restoreCache(stop, cfg, j, srcDir, ls);
    }
    if (failOnStop(stop, st)) return;
  }

  const size_t n = j.steps.size();
  std::optional<stageClock> stepsClock;
  if (n > 0) stepsClock.emplace("steps");
  for (size_t i = 0; i < n; i++) {
    const step& s = j.steps[i];
    const std::string& label = s.name.empty() ? s.run : s.name;
    ls.printf("\n--- Step %d/%d: %s ---", i + 1, n, label);
    stageBegins("step");
    auto started = std::chrono::steady_clock::now();
    if (cfg.executor == "docker") st.ranContainers = true;
    stepOptions opt;
    // Each container is in the job's record before it starts: a start after a crash removes it.
    opt.beforeContainer = [&](const std::string& name) { return noteContainer(rec, j.image, name); };
    error err = runStepWith(stop, cfg, j, static_cast<int>(i), s.run, srcDir, ls, opt);
    if (failOnStop(stop, st)) return ignoreError(err);  // the stop is the outcome
    if (err) {
      if (isDone(stop.ctx)) return fail(st, "CANCELLED", "cancelled by user");
      return fail(st, "FAILED", formatf("step %d (%s) failed: %v", i + 1, label, err));
    }
    duration took = roundDuration(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1));
    ls.printf("--- Step %d done in %s ---", i + 1, took);
  }
  stepsClock.reset();

  if (!j.cachePaths.empty()) {
    stageBegins("save");
    {
      stageClock clock{"cache_save"};
      saveCache(stop, cfg, j, srcDir, ls);
    }
    if (failOnStop(stop, st)) return;
  }
  if (!j.artifactPaths.empty()) {
    stageBegins("artifacts");
    // A stop abandons the upload under way; a cancellation by the control plane does not.
    {
      stageClock clock{"artifacts"};
      uploadArtifacts(stop, cfg, token, j, srcDir, ls);
    }
    if (failOnStop(stop, st)) return;
  }
  if (j.deployTarget && j.deployTarget->type == "ssh-pm2") {
    const deployTarget& t = *j.deployTarget;
    ls.printf("\n--- Deploy: ssh-pm2 -> %s@%s (%s) ---", t.user, t.host, t.pm2App);
    stageBegins("deploy");
    error err = [&] {
      stageClock clock{"deploy"};
      return runSSHDeploy(stop, j, workDir, cfg.stateDir, ls);
    }();
    if (failOnStop(stop, st)) return ignoreError(err);  // the stop is the outcome
    if (err) return fail(st, "FAILED", "deploy failed: " + err.text);
  }
}

void runBodyGuarded(const config& cfg, const std::string& token, job& j, const stopToken& stop, const stageProbe& probe,
                    logStream& ls, const std::string& workDir, const std::string& srcDir, jobRecord& rec,
                    jobState& st) {
  try {
    runBody(cfg, token, j, stop, probe, ls, workDir, srcDir, rec, st);
  } catch (const std::exception& e) {
    fail(st, "FAILED", std::string("agent panic: ") + e.what());
  } catch (...) {
    fail(st, "FAILED", "agent panic: unknown fault");
  }
}

void writeClosingLine(logStream& ls, const jobState& st) {
  if (st.status == "FAILED") {
    ls.printf("\n[Ferrolux] FAILED: %s", st.errMsg);
  } else if (st.status == "CANCELLED") {
    ls.printf("\n[Ferrolux] CANCELLED: %s", st.errMsg);
  } else {
    ls.line("\n[Ferrolux] All steps passed.");
  }
}

}  // namespace

void cleanup(const config& cfg, const job& j, const std::string& workDir, bool ranContainers) {
  error err = removeTree(workDir);
  if (err && ranContainers && cfg.executor == "docker") {
    if (std::optional<std::string> owner = agentOwnerIds()) {
      // Its own failure shows in the second removal's.
      ignoreError(reclaimWorkspace(j, joinPath(workDir, "src"), *owner));
      err = removeTree(workDir);
    }
  }
  if (err) agentWarn("cleanup: " + err.text);
}

namespace {

void runJobWith(const config& cfg, const std::string& token, job j, const stopHandle& stop, const stageProbe& probe) {
  agentLogf("build #%d %s started (%s)", j.buildNumber, j.pipelineName, j.buildId);
  const auto started = std::chrono::steady_clock::now();
  // A stop of the agent ends the job's context as a cancellation would: the running step's tree ends.
  cancelPair jc = withCancel(stop ? stopContext(stop) : backgroundContext());
  cancelOnExit cancelGuard{jc.cancel};
  const stopToken tok{stop, jc.ctx};

  const context stopped = stopContext(tok);
  std::unique_ptr<logStream> ls = newLogStream(cfg, token, j, jc.cancel, stopped);
  jobState st;
  std::string workDir;  // empty while none was made
  jobRecord rec;        // its path is empty while none was made
  processScopePtr scope = openProcessScope();
  {
    // A stop also ends whatever other stage has a process running (checkout's git, the deployment's ssh).
    auto onStop = onDone(stopped, [&scope] { endScopeProcesses(*scope); });

    // The buildId names the work directory and a URL segment: an unsafe one runs nothing.
    const bool safeId = isSafeIdentifier(j.buildId);
    if (!safeId) {
      fail(st, "FAILED", formatf("unsafe buildId %q", j.buildId));
    } else if (!failOnStop(tok, st)) {
      // The record comes first: a crash from here on leaves what the next start needs to clean up.
      if (error e = startJobRecord(rec, cfg.stateDir, j.buildId)) {
        fail(st, "FAILED", e.text);
      } else {
        workDir = joinPath(cfg.stateDir, "work", j.buildId);
        runBodyGuarded(cfg, token, j, tok, probe, *ls, workDir, joinPath(workDir, "src"), rec, st);
      }
    }
  }
  // What the job's steps left running ends with the job.
  scope.reset();

  writeClosingLine(*ls, st);
  // A stopped agent may be ended by the stop's bound while the last chunk is still being posted to a
  // control plane that no longer answers: then the work directory, with the job's key files, goes
  // before the log stream's final flush rather than after it.
  const bool stopping = stopRequested(tok);
  if (stopping && !workDir.empty()) cleanup(cfg, j, workDir, st.ranContainers);
  ls->close();
  if (!stopping && !workDir.empty()) cleanup(cfg, j, workDir, st.ranContainers);
  const std::string maskedErr = maskAll(st.errMsg, ls->maskValues());
  sendComplete(cfg, token, j.buildId, completeBody(st.sha, maskedErr, st.findings, st.status), stopped);
  if (!rec.path.empty()) {
    // A work directory that could not be removed is left to the next start, which then knows the
    // job was reported.
    error e = workDir.empty() || pathMissing(workDir) ? removeJobRecord(rec) : noteReported(rec);
    if (e) agentWarn("cleanup: " + e.text);
  }
  addCounter(jobsMetric(), {st.status});
  observe(jobDurationMetric(), {st.status}, secondsSince(started));
  // The reason, masked as in the report, follows a job that did not pass.
  if (maskedErr.empty()) {
    agentLogf("build #%d %s finished: %s", j.buildNumber, j.pipelineName, st.status);
  } else {
    agentLogAt(st.status == "FAILED" ? logLevel::warning : logLevel::info,
               formatf("build #%d %s finished: %s: %s", j.buildNumber, j.pipelineName, st.status, maskedErr));
  }
}

}  // namespace

void runJob(const config& cfg, const std::string& token, job j) {
  runJobWith(cfg, token, std::move(j), nullptr, nullptr);
}

void runJob(const config& cfg, const std::string& token, job j, const stopHandle& stop) {
  runJobWith(cfg, token, std::move(j), stop, nullptr);
}

void testRunJob(const config& cfg, const std::string& token, job j, const stopHandle& stop, const stageProbe& probe) {
  runJobWith(cfg, token, std::move(j), stop, probe);
}

}  // namespace fx
