#include "agent/lifecycle.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/health.h"
#include "agent/metrics_endpoint.h"
#include "agent/work_mount_probe.h"
#include "job/runner.h"
#include "plane/agent_metrics.h"
#include "plane/control_plane.h"
#include "plane/settings.h"
#include "plane/state_dir.h"
#include "platform/agentlog.h"
#include "platform/drain.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/notify.h"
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
// /healthz answers 503 once neither a heartbeat nor a claim has succeeded for three heartbeat periods.
constexpr auto healthWindow = 3 * heartbeatPause;

void probeExecutor(const config& cfg) {
  if (cfg.executor == "docker") {
    processSpec probe;
    probe.program = "docker";
    probe.args = {"version", "--format", "{{.Server.Version}}"};
    processResult r = runProcess(probe, captureMode::discard);
    if (r.err) fatalStop("docker executor selected but the Docker engine is not reachable: " + r.err.text);
    return;
  }
  agentWarn(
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

void tellSupervisor(std::string_view message) {
  if (supervised()) (void)notifySupervisor(message);
}

// Ends with the agent's stop: no heartbeat goes out after it. Each round also tells the service
// manager that the agent lives (its watchdog) and what it does.
void heartbeatLoop(config cfg, std::string token, context stopped) {
  while (!isDone(stopped)) {
    heartbeat(cfg, token);
    tellSupervisor("WATCHDOG=1\nSTATUS=" + statusLine());
    if (waitDone(stopped, heartbeatPause)) return;
  }
}

// Until the agent's stop: then no claim goes out, a job that a claim under way hands out is reported
// without being run, and the loop returns (unless the stop's bound has ended the process first).
// A drain ends the claims too, but a job that a claim under way hands out still runs; once no job
// runs, the loop returns (a drain to exit) or waits until claims resume (a paused service). With
// -once the loop returns after its first job.
void claimLoop(const config& cfg, const std::string& token, const stopHandle& stop) {
  const context stopped = stopContext(stop);
  bool settled = false;  // memory given back since start-up or the last job
  while (!isDone(stopped)) {
    if (const drainStatus d = currentDrain(); d.draining) {
      drainFinished(d);
      tellSupervisor("STATUS=" + statusLine());
      if (d.mode == drainMode::exit) return;
      waitWhilePaused(stopped);
      tellSupervisor("STATUS=" + statusLine());
      continue;
    }
    claimResult c = claim(cfg, token);
    if (c.err) {
      agentWarn("claim: " + c.err.text);
      waitForDrainOrDone(stopped, failedClaimPause);
      continue;
    }
    if (!c.claimed) {
      if (!settled) {
        releaseIdleMemory();
        settled = true;
      }
      waitForDrainOrDone(stopped, idlePause);
      continue;
    }
    jobStarted(formatf("build #%d %s (%s)", c.claimed->buildNumber, c.claimed->pipelineName, c.claimed->buildId));
    tellSupervisor("STATUS=" + statusLine());
    runJob(cfg, token, std::move(*c.claimed), stop);
    jobEnded();
    tellSupervisor("STATUS=" + statusLine());
    settled = false;
    if (cfg.once && !isDone(stopped)) {
      agentLog("one job done (-once), exiting");
      return;
    }
  }
}

// The registration token: the option's or variable's, else the content of the token file, trimmed.
tokenResult registrationToken(const config& cfg) {
  if (!cfg.regToken.empty() || cfg.regTokenFile.empty()) return {cfg.regToken, noError()};
  std::string text;
  if (auto err = readFile(cfg.regTokenFile, text)) return {"", prefixError("registration token file: ", err)};
  std::string_view t = trimSpace(text);
  if (t.empty()) return {"", makeError("registration token file " + cfg.regTokenFile + " is empty")};
  return {std::string(t), noError()};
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
  tokenResult reg = registrationToken(cfg);
  if (reg.err) return {"", reg.err};
  if (reg.token.empty()) {
    return {"", makeError("no saved agent token: pass -registration-token (or FERROLUX_REGISTRATION_TOKEN) on first run")};
  }
  std::string token;
  apiResult r = api(cfg, "", "POST", "/api/agents/register",
                    registerBody(splitLabels(cfg.labels), cfg.name, hostPlatform(), reg.token),
                    [&](std::string_view body) { return decodeRegisterReply(body, token); });
  if (r.err) return {"", prefixError("register: ", r.err)};
  if (auto err = makeDirs(cfg.stateDir, 0700)) return {"", err};
  if (auto err = writeFile(tokenFile, token, 0600)) return {"", err};
  agentLogf("registered; agent token saved to %s (registration token no longer needed)", tokenFile);
  return {token, noError()};
}

void heartbeat(const config& cfg, const std::string& token) {
  apiResult r = api(cfg, token, "POST", "/api/agents/heartbeat", heartbeatBody(), nullptr);
  noteHeartbeat(!r.err);
  if (r.err) agentWarn("heartbeat: " + r.err.text);
}

claimResult claim(const config& cfg, const std::string& token) {
  job j;
  apiResult r = api(cfg, token, "POST", "/api/agents/jobs/claim", claimBody(),
                    [&](std::string_view body) { return decodeJob(body, j); });
  noteClaim(!r.err);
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
  const config cfg = parseFlags(argc, argv);
  // The registration token serves the registration alone: no step, git or ssh process of the agent's
  // inherits it from the environment. Unsetting cannot fail in a way that would matter here.
  (void)setProcessEnv("FERROLUX_REGISTRATION_TOKEN", std::nullopt);
  takeSupervisorSocket();
  if (runningAsService()) {
    // A service's standard error goes nowhere: the agent log goes to a file in the state directory.
    error e = makeDirs(cfg.stateDir, 0700);
    if (!e) e = logToFile(joinPath(cfg.stateDir, "agent.log"));
    if (e) agentWarn("agent log file: " + e.text);
  }
  if (std::string w = stateDirWarning(cfg.stateDir); !w.empty()) agentLog(w);
  secretRules();  // the gate's patterns are compiled once, before any job runs
  if (auto err = validateAPIURL(cfg.apiURL)) fatalStop(err.text);
  checkStateDirAtStart(cfg);
  declareAgentMetrics(cfg);
  if (!cfg.listenMetrics.empty()) {
    if (auto err = startMetricsEndpoint(cfg, healthWindow)) fatalStop(err.text);
  }
  probeExecutor(cfg);
  // Only where steps run in containers of a Linux engine; Windows containers cannot be imported.
  if (cfg.executor == "docker" && hostOsName() == "linux") {
    if (auto err = checkWorkFolderMount(cfg)) fatalStop(err.text);
  }
  tokenResult t = loadOrRegister(cfg);
  if (t.err) fatalStop(t.err.text);
  const std::string token = t.token;
  agentLogf("Ferrolux agent %s (%s) online as %q, executor=%s, labels=%q", version, hostOsName(), cfg.name,
            cfg.executor, cfg.labels);
  const stopHandle stop = agentStop();
  tellSupervisor("READY=1\nSTATUS=" + statusLine());
  // The service manager hears of a stop as soon as it is requested (the hook lives as long as the
  // process), and of any other end (a drain, -once) before the process exits. Once only: a second
  // caller waits until the first has sent, so the exit cannot overtake the message.
  static std::once_flag stoppingSent;
  auto announceStopping = [stop] {
    std::call_once(stoppingSent, [&stop] {
      tellSupervisor(stopRequested(stop) ? "STOPPING=1\nSTATUS=stopping (received " + stopName(stop) + ")"
                                         : "STOPPING=1\nSTATUS=exiting (" + statusLine() + ")");
    });
  };
  static auto stoppingHook = onDone(stopContext(stop), announceStopping);
  std::thread(heartbeatLoop, cfg, token, stopContext(stop)).detach();
  claimLoop(cfg, token, stop);
  announceStopping();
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
