#include "agent/lifecycle.h"

#include <chrono>
#include <thread>

#include "job/runner.h"
#include "plane/cache_store.h"
#include "plane/control_plane.h"
#include "plane/settings.h"
#include "plane/state_dir.h"
#include "platform/agentlog.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "workspace/secret_gate.h"

namespace fx {
namespace {

constexpr auto heartbeatPause = std::chrono::seconds(15);
constexpr auto idlePause = std::chrono::seconds(3);
constexpr auto failedClaimPause = std::chrono::seconds(10);

void probeExecutor(const config& cfg) {
  if (cfg.executor == "docker") {
    processSpec probe;
    probe.program = "docker";
    probe.args = {"version", "--format", "{{.Server.Version}}"};
    processResult r = runProcess(probe, captureMode::discard);
    if (r.err) fatalStop("docker executor selected but the Docker engine is not reachable: " + r.err.text);
    return;
  }
  agentLog(
      "WARNING: shell executor runs pipeline steps directly on this host with the agent's privileges. Use only on "
      "dedicated build machines.");
}

// A state directory whose paths some program would read differently stops the agent before anything
// is written under it.
void checkStateDirAtStart(const config& cfg) {
  std::string workingDir;
  if (!isAbsolutePath(hostPathStyle(), cfg.stateDir) && resolvePath(".", workingDir)) workingDir.clear();
  if (auto err = checkStateDir(hostPathStyle(), cfg.stateDir, workingDir)) fatalStop(err.text);
}

// The shared build cache's credentials read and its endpoint checked (a fatal stop when they do not
// do). Credentials taken from the environment leave it, so that no step, git, ssh or docker process
// inherits them.
config withCacheStore(config cfg) {
  storeSetup s = resolveCacheStore(cfg.cacheStore, env);
  if (s.err) fatalStop(s.err.text);
  if (s.fromEnvironment) {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      (void)setProcessEnv(name, std::nullopt);
    }
  }
  return cfg;
}

// Ends with the agent's stop: no heartbeat goes out after it.
void heartbeatLoop(config cfg, std::string token, context stopped) {
  while (!isDone(stopped)) {
    heartbeat(cfg, token);
    if (waitDone(stopped, heartbeatPause)) return;
  }
}

// Until the agent's stop: then no claim goes out, a job that a claim under way hands out is reported
// without being run, and the loop returns (unless the stop's bound has ended the process first).
void claimLoop(const config& cfg, const std::string& token, const stopHandle& stop) {
  const context stopped = stopContext(stop);
  bool settled = false;  // memory given back since start-up or the last job
  while (!isDone(stopped)) {
    claimResult c = claim(cfg, token);
    if (c.err) {
      agentLog("claim: " + c.err.text);
      waitDone(stopped, failedClaimPause);
      continue;
    }
    if (!c.claimed) {
      if (!settled) {
        releaseIdleMemory();
        settled = true;
      }
      waitDone(stopped, idlePause);
      continue;
    }
    runJob(cfg, token, std::move(*c.claimed), stop);
    settled = false;
  }
}

}  // namespace

std::vector<std::string> splitLabels(const std::string& labels) {
  std::vector<std::string> out;
  for (std::string_view piece : split(labels, ',')) {
    std::string_view t = trimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

tokenResult loadOrRegister(const config& cfg) {
  std::string tokenFile = joinPath(cfg.stateDir, "agent.token");
  std::string saved;
  if (!readFile(tokenFile, saved)) {
    std::string_view t = trimSpace(saved);
    if (!t.empty()) return {std::string(t), noError()};
  }
  if (cfg.regToken.empty()) {
    return {"", makeError("no saved agent token: pass -registration-token (or FERROLUX_REGISTRATION_TOKEN) on first run")};
  }
  std::string token;
  apiResult r = api(cfg, "", "POST", "/api/agents/register",
                    registerBody(splitLabels(cfg.labels), cfg.name, hostPlatform(), cfg.regToken),
                    [&](std::string_view body) { return decodeRegisterReply(body, token); });
  if (r.err) return {"", prefixError("register: ", r.err)};
  if (auto err = makeDirs(cfg.stateDir, 0700)) return {"", err};
  if (auto err = writeFile(tokenFile, token, 0600)) return {"", err};
  agentLogf("registered; agent token saved to %s (registration token no longer needed)", tokenFile);
  return {token, noError()};
}

void heartbeat(const config& cfg, const std::string& token) {
  apiResult r = api(cfg, token, "POST", "/api/agents/heartbeat", heartbeatBody(), nullptr);
  if (r.err) agentLog("heartbeat: " + r.err.text);
}

claimResult claim(const config& cfg, const std::string& token) {
  job j;
  apiResult r = api(cfg, token, "POST", "/api/agents/jobs/claim", claimBody(),
                    [&](std::string_view body) { return decodeJob(body, j); });
  if (r.err) return {std::nullopt, r.err};
  if (r.status == 204) return {std::nullopt, noError()};
  return {std::move(j), noError()};
}

namespace {

// Ends once the agent's orderly stop is done: the claim loop has left and a job under way is
// reported. A service stop waits for it before the service reports itself stopped.
const cancelPair& agentFinished() {
  static const cancelPair* finished = new cancelPair(withCancel(backgroundContext()));
  return *finished;
}

// Start-up, then the heartbeat task and the claim loop until the agent's stop.
void agentMain(int argc, char** argv) {
  const config cfg = withCacheStore(parseFlags(argc, argv));
  // The registration token serves the registration alone: no step, git or ssh process of the agent's
  // inherits it from the environment. Unsetting cannot fail in a way that would matter here.
  (void)setProcessEnv("FERROLUX_REGISTRATION_TOKEN", std::nullopt);
  if (runningAsService()) {
    // A service's standard error goes nowhere: the agent log goes to a file in the state directory.
    error e = makeDirs(cfg.stateDir, 0700);
    if (!e) e = logToFile(joinPath(cfg.stateDir, "agent.log"));
    if (e) agentLog("agent log file: " + e.text);
  }
  if (std::string w = stateDirWarning(cfg.stateDir); !w.empty()) agentLog(w);
  secretRules();  // the gate's patterns are compiled once, before any job runs
  if (auto err = validateAPIURL(cfg.apiURL)) fatalStop(err.text);
  checkStateDirAtStart(cfg);
  probeExecutor(cfg);
  tokenResult t = loadOrRegister(cfg);
  if (t.err) fatalStop(t.err.text);
  const std::string token = t.token;
  agentLogf("Ferrolux agent %s (%s) online as %q, executor=%s, labels=%q", version, hostOsName(), cfg.name,
            cfg.executor, cfg.labels);
  const stopHandle stop = agentStop();
  std::thread(heartbeatLoop, cfg, token, stopContext(stop)).detach();
  claimLoop(cfg, token, stop);
  agentFinished().cancel();
}

}  // namespace

void runAgent(int argc, char** argv) {
  // Before any other thread: the stop signals are taken by a thread of their own.
  watchStopRequests();
  // Processes that a job's steps detach come back to the agent, which ends them with the job.
  adoptOrphans();
  // A service stop or a system shutdown is a stop request like a console's; the service reports
  // itself stopped once the stop is done, or once the stop's bound has ended the process.
  setServiceStopAction([](std::string_view control) {
    requestStop(control);
    (void)waitDone(agentFinished().ctx, hostStopBound());
  });
  // Started by the Windows service control manager, the same agent runs as the service, and the
  // service reports itself stopped when agentMain returns.
  serviceStart s = runAsService([argc, argv] { agentMain(argc, argv); });
  if (s.err) fatalStop(s.err.text);
  agentMain(argc, argv);
  exitProcess(0);
}

}  // namespace fx
