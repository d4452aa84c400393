#include "agent/lifecycle.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/health.h"
#include "agent/metrics_endpoint.h"
#include "agent/work_mount_probe.h"
#include "job/leftovers.h"
#include "job/runner.h"
#include "plane/agent_metrics.h"
#include "plane/cache_store.h"
#include "plane/control_plane.h"
#include "plane/settings.h"
#include "plane/state_dir.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/processes/process.h"
#include "platform/runtime/env.h"
#include "platform/service/agentlog.h"
#include "platform/service/drain.h"
#include "platform/service/notify.h"
#include "platform/service/service.h"
#include "platform/service/stop.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "workspace/secret_gate.h"

namespace fx {
namespace {

// /healthz answers 503 once neither a heartbeat nor a claim has succeeded for three heartbeat periods
// (of 15 s, the heartbeat's pause in planeWaits).
constexpr auto healthWindow = std::chrono::seconds(45);
// A claim under way when the stop comes gets this long to answer: a job it hands out in that time is
// reported without being run; a control plane that does not answer cannot hold the stop.
constexpr auto claimStopGrace = std::chrono::milliseconds(500);
// The docker probe's bound, and when the agent log says that it is waiting.
constexpr auto probeBound = std::chrono::seconds(60);
constexpr auto probeNotice = std::chrono::seconds(5);

// A stop requested during start-up ends the process in order, with status 0.
void exitIfStopped() {
  if (stopRequested(agentStop())) exitProcess(0);
}

// The first line of the docker client's output that says something: its own error when the engine
// cannot be reached ("permission denied while trying to connect to the Docker daemon socket ...").
std::string firstWords(const std::string& output) {
  for (std::string_view line : split(output, '\n')) {
    if (!isBlank(line)) return std::string(trimSpace(line));
  }
  return {};
}

// docker version against the engine, within probeBound; says so in the agent log once it has waited
// probeNotice.
error probeDocker() {
  cancelPair bounded = withTimeout(stopContext(agentStop()), probeBound);
  cancelOnExit release{bounded.cancel};
  cancelPair answered = withCancel(backgroundContext());
  std::thread notice([waited = answered.ctx] {
    if (!waitDone(waited, probeNotice)) {
      agentLogf("waiting for the Docker engine to answer (docker version, at most %s)", formatDuration(probeBound));
    }
  });
  processSpec probe;
  probe.program = "docker";
  probe.args = {"version", "--format", "{{.Server.Version}}"};
  probe.ctx = bounded.ctx;
  probe.killTree = true;
  result<processOutput> r = runProcess(probe, captureMode::combined);
  answered.cancel();
  notice.join();
  exitIfStopped();
  if (ended(bounded.ctx) == endReason::deadlineExceeded)
    return errorf("no answer within %s", formatDuration(probeBound));
  if (!r.err || !r.value.started) return r.err;
  const std::string said = firstWords(r.value.output);
  return said.empty() ? r.err : errorf("%v: %s", r.err, said);
}

void probeExecutor(const config& cfg) {
  if (cfg.executor == "docker") {
    if (error e = probeDocker())
      fatalStop("docker executor selected but the Docker engine is not reachable: " + e.text);
    return;
  }
  agentWarn(
      "WARNING: shell executor runs pipeline steps directly on this host with the agent's privileges. Use only on "
      "dedicated build machines.");
}

// Set when this start made the state directory: a start that fails before the agent token is saved
// removes it again, so that such a failure leaves nothing on disk.
bool madeStateDir = false;

[[noreturn]] void startFailure(const config& cfg, const std::string& text, int status = 1) {
  if (madeStateDir) {
    releaseLocks();
    ignoreError(removeTree(joinPath(cfg.stateDir, "agent.lock")));
    ignoreError(removeEmptyDir(cfg.stateDir));
  }
  if (status == 0) exitProcess(0);
  fatalStop(text);
}

// Makes the state directory this agent's for its life: who else can reach it is checked (see
// checkStateAccess), it is made when missing, and its lock is taken. A second agent on the same
// state directory stops here.
void takeStateDir(const config& cfg) {
  result<std::vector<std::string>> access = checkStateAccess(cfg.stateDir);
  if (access.err) fatalStop(access.err.text);
  for (const auto& line : access.value) agentLog(line);
  madeStateDir = pathMissing(cfg.stateDir);
  if (error e = makeDirs(cfg.stateDir, 0700)) fatalStop(e.text);
  const std::string lock = joinPath(cfg.stateDir, "agent.lock");
  bool busy = false;
  if (error e = lockForLife(lock, busy)) {
    if (busy) {
      fatalStop(
          formatf("state directory %q is in use by another agent (%s is locked): each agent needs a state "
                  "directory of its own",
                  cfg.stateDir, lock));
    }
    startFailure(cfg, e.text);
  }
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
  result<bool> s = resolveCacheStore(cfg.cacheStore, env);
  if (s.err) fatalStop(s.err.text);
  if (s.value) {  // the credentials came from the environment
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      ignoreError(setProcessEnv(name, std::nullopt));
    }
  }
  return cfg;
}

void tellSupervisor(std::string_view message) {
  if (supervised()) ignoreError(notifySupervisor(message));
}

// With the docker executor on a Linux engine (Windows containers cannot be imported): the engine must
// see the work folder at the agent's path. A mismatch leaves nothing behind that this start made.
void checkWorkFolderAtStart(const config& cfg) {
  if (cfg.executor != "docker" || hostOsName() != "linux") return;
  const std::string work = joinPath(cfg.stateDir, "work");
  const bool madeWork = pathMissing(work);
  if (error e = checkWorkFolderMount(cfg)) {
    if (madeWork) ignoreError(removeEmptyDir(work));
    exitIfStopped();
    startFailure(cfg, e.text);
  }
}

// Ends with the agent's stop: no heartbeat goes out after it, and one under way is given up. Each
// round also tells the service manager that the agent lives (its watchdog) and what it does.
void heartbeatLoop(const config& cfg, const std::string& token, const context& stopped) {
  while (!isDone(stopped)) {
    heartbeat(cfg, token, stopped);
    tellSupervisor("WATCHDOG=1\nSTATUS=" + statusLine());
    if (waitDone(stopped, cfg.waits.heartbeat)) return;
  }
}

// Until the agent's stop: then no claim goes out, a claim under way gets claimStopGrace to answer, a
// job that it hands out is reported without being run, and the loop returns (unless the stop's
// bound has ended the process first). A drain ends the claims too, but a job that a claim under way
// hands out still runs; once no job runs, the loop returns (a drain to exit) or waits until claims
// resume (a paused service). With -once the loop returns after its first job.
void claimLoop(const config& cfg, const std::string& token, const stopHandle& stop) {
  const context stopped = stopContext(stop);
  cancelPair graced = withCancel(backgroundContext());
  auto graceAfterStop = onDone(stopped, [end = graced.cancel] {
    std::thread([end] {
      std::this_thread::sleep_for(claimStopGrace);
      end();
    }).detach();
  });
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
    result<std::optional<job>> c = claim(cfg, token, graced.ctx);
    if (c.err) {
      if (isDone(stopped)) break;
      agentWarn("claim: " + c.err.text);
      waitForDrainOrDone(stopped, cfg.waits.failedClaim);
      continue;
    }
    if (!c.value) {
      if (!settled) {
        releaseIdleMemory();
        settled = true;
      }
      waitForDrainOrDone(stopped, cfg.waits.idleClaim);
      continue;
    }
    jobStarted(formatf("build #%d %s (%s)", c.value->buildNumber, c.value->pipelineName, c.value->buildId));
    tellSupervisor("STATUS=" + statusLine());
    runJob(cfg, token, std::move(*c.value), stop);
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
result<std::string> registrationToken(const config& cfg) {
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

result<std::string> loadOrRegister(const config& cfg) {
  std::string tokenFile = joinPath(cfg.stateDir, "agent.token");
  std::string saved;
  if (error e = readFile(tokenFile, saved)) {
    // Only a token file that is not there means "register": one that cannot be read may hold a
    // token, and registering again would spend the one-time token on a second agent. A link in its
    // place whose target is missing (a secret's volume not mounted yet) is not "not there".
    if (e.kind != errorKind::notFound || !pathMissing(tokenFile)) {
      return {"", prefixError("saved agent token cannot be read: ", e)};
    }
  } else {
    std::string_view t = trimSpace(saved);
    if (!t.empty()) return {std::string(t), noError()};
  }
  result<std::string> reg = registrationToken(cfg);
  if (reg.err) return {"", reg.err};
  if (reg.value.empty()) {
    return {"",
            makeError("no saved agent token: pass -registration-token (or FERROLUX_REGISTRATION_TOKEN) on first run")};
  }
  std::string token;
  result<apiReply> r = api(
      cfg, "", "POST", "/api/agents/register",
      registerBody(splitLabels(cfg.labels), cfg.name, hostPlatform(), reg.value),
      [&](std::string_view body) { return decodeRegisterReply(body, token); }, stopContext(agentStop()));
  if (r.err) return {"", prefixError("register: ", r.err)};
  if (auto err = makeDirs(cfg.stateDir, 0700)) return {"", err};
  // Whole or not at all: a crash while writing never leaves a truncated token behind.
  if (auto err = replaceFileWhole(tokenFile, token)) return {"", err};
  agentLogf("registered; agent token saved to %s (registration token no longer needed)", tokenFile);
  return {token, noError()};
}

void heartbeat(const config& cfg, const std::string& token, const context& ctx) {
  result<apiReply> r = api(cfg, token, "POST", "/api/agents/heartbeat", heartbeatBody(), nullptr, ctx);
  noteHeartbeat(!r.err);
  if (r.err && !isDone(ctx)) agentWarn("heartbeat: " + r.err.text);
}

result<std::optional<job>> claim(const config& cfg, const std::string& token, const context& ctx) {
  job j;
  result<apiReply> r = api(
      cfg, token, "POST", "/api/agents/jobs/claim", claimBody(),
      [&](std::string_view body) { return decodeJob(body, j); }, ctx);
  noteClaim(!r.err);
  if (r.err) return {std::nullopt, r.err};
  if (r.value.status == 204) return {std::nullopt, noError()};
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
  ignoreError(setProcessEnv("FERROLUX_REGISTRATION_TOKEN", std::nullopt));
  takeSupervisorSocket();
  if (runningAsService()) {
    // A service's standard error goes nowhere: the agent log goes to a file in the state directory.
    error e = makeDirs(cfg.stateDir, 0700);
    if (!e) e = logToFile(joinPath(cfg.stateDir, "agent.log"));
    if (e) agentWarn("agent log file: " + e.text);
  }
  if (std::string w = stateDirWarning(cfg.stateDir); !w.empty()) agentWarn(w);
  secretRules();  // the gate's patterns are compiled once, before any job runs
  if (auto err = validateAPIURL(cfg.apiURL)) fatalStop(err.text);
  checkStateDirAtStart(cfg);
  declareAgentMetrics(cfg);
  if (!cfg.listenMetrics.empty()) {
    if (auto err = startMetricsEndpoint(cfg, healthWindow)) fatalStop(err.text);
  }
  probeExecutor(cfg);
  takeStateDir(cfg);
  checkWorkFolderAtStart(cfg);
  result<std::string> t = loadOrRegister(cfg);
  if (t.err) startFailure(cfg, t.err.text, stopRequested(agentStop()) ? 0 : 1);
  const std::string token = t.value;
  const stopHandle stop = agentStop();
  // Before the first claim: what a run of this state directory that ended without its orderly stop
  // left behind.
  sweepLeftovers(cfg, token, stopContext(stop));
  agentLogf("Ferrolux agent %s (%s) online as %q, executor=%s, labels=%q", version, hostOsName(), cfg.name,
            cfg.executor, cfg.labels);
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
  if (error e = runAsService([argc, argv] { agentMain(argc, argv); })) fatalStop(e.text);
  agentMain(argc, argv);
  exitProcess(0);
}

}  // namespace fx
