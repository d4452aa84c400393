#include "plane/settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/runtime/env.h"
#include "platform/runtime/exposure.h"
#include "platform/service/agentlog.h"
#include "platform/service/service.h"
#include "platform/text/flags.h"
#include "platform/text/paths.h"

namespace fx {

std::string env(const std::string& k, const std::string& def) {
  auto v = getEnv(k);
  if (!v || v->empty()) return def;
  return *v;
}

bool parseWaitDivisor(const std::string& text, int& out) {
  if (text.empty() || text.size() > 4) return false;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v < 1 || v > 1000) return false;
  out = v;
  return true;
}

planeWaits dividedWaits(int divisor) {
  planeWaits w;
  if (divisor <= 1) return w;
  for (auto* d : {&w.heartbeat, &w.idleClaim, &w.failedClaim, &w.logRetry, &w.completeRetry, &w.exchange})
    *d /= divisor;
  return w;
}

std::string versionLine() {
  return "ferrolux-agent " + std::string(version) + " (" + std::string(hostPlatform()) + ")";
}

flagsResult parseFlagsFrom(const std::string& program, const std::vector<std::string>& args, const envLookup& envFn,
                           const std::string& hostName, const std::string& home) {
  flagsResult r;
  config& c = r.cfg;
  std::string stateDefault = home.empty() ? std::string(".ferrolux-agent") : joinPath(home, ".ferrolux-agent");

  flagSet fs;
  fs.program = program;
  textFlag(fs, "url", &c.apiURL, envFn("FERROLUX_URL", "http://localhost:4100"), "control plane URL");
  textFlag(fs, "name", &c.name, envFn("FERROLUX_AGENT_NAME", hostName), "agent name");
  textFlag(fs, "labels", &c.labels, envFn("FERROLUX_AGENT_LABELS", std::string(hostDefaultLabels())),
           "comma-separated labels, e.g. linux,docker,gpu");
  textFlag(fs, "registration-token", &c.regToken, envFn("FERROLUX_REGISTRATION_TOKEN", ""),
           "one-time registration token (first run only)", /*showDefault=*/false);
  textFlag(fs, "state-dir", &c.stateDir, envFn("FERROLUX_STATE_DIR", stateDefault), "token + workspace directory");
  textFlag(fs, "executor", &c.executor, envFn("FERROLUX_EXECUTOR", "docker"),
           "docker (isolated, default) or shell (host)");
  // A step time-out of zero or less could only fail every step.
  durationFlag(fs, "step-timeout", &c.stepTimeout, std::chrono::minutes(30), "max duration per step",
               /*positiveOnly=*/true);
  textFlag(fs, "memory", &c.memory, "2g", "docker memory limit per step");
  textFlag(fs, "cpus", &c.cpus, "2", "docker CPU limit per step");
  storeSettings& st = c.cacheStore;
  textFlag(fs, "cache-s3-endpoint", &st.endpoint, envFn("FERROLUX_CACHE_S3_ENDPOINT", ""),
           "S3-compatible endpoint URL of the shared build cache (off when empty)");
  textFlag(fs, "cache-s3-bucket", &st.bucket, envFn("FERROLUX_CACHE_S3_BUCKET", ""),
           "bucket of the shared build cache");
  textFlag(fs, "cache-s3-region", &st.region, envFn("FERROLUX_CACHE_S3_REGION", "us-east-1"),
           "region of the shared build cache's bucket");
  textFlag(fs, "cache-s3-prefix", &st.prefix, envFn("FERROLUX_CACHE_S3_PREFIX", ""),
           "key prefix of the shared build cache's objects");
  textFlag(fs, "cache-s3-credentials-file", &st.credentialsFile, envFn("FERROLUX_CACHE_S3_CREDENTIALS_FILE", ""),
           "credentials file of the shared build cache (else AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, "
           "AWS_SESSION_TOKEN)");
  textFlag(fs, "registration-token-file", &c.regTokenFile, envFn("FERROLUX_REGISTRATION_TOKEN_FILE", ""),
           "file holding the one-time registration token (first run only; -registration-token wins)");
  textFlag(fs, "listen-metrics", &c.listenMetrics, envFn("FERROLUX_LISTEN_METRICS", ""),
           "serve /metrics and /healthz on this host:port, e.g. 127.0.0.1:9252 (empty: off)");
  const std::string onceEnv = envFn("FERROLUX_ONCE", "");
  bool onceDefault = false;
  const bool onceEnvOk = onceEnv.empty() || parseSwitchValue(onceEnv, onceDefault);
  switchFlag(fs, "once", &c.once, onceDefault, "run at most one job, then exit");
  bool showVersion = false;
  switchFlag(fs, "version", &showVersion, false, "print the version and exit");
  // For tests only, and so neither an option nor in the usage listing: the integration tests run the
  // real agent with its waits on the control plane divided by this whole number, so that a retry
  // schedule of half a minute passes in a second or two.
  const std::string divisorEnv = envFn("FERROLUX_TEST_WAIT_DIVISOR", "");
  int divisor = 1;
  const bool divisorOk = divisorEnv.empty() || parseWaitDivisor(divisorEnv, divisor);
  c.waits = dividedWaits(divisor);

  flagOutcome out = parseFlagArgs(fs, args);
  if (out.exit) {
    r.exit = true;
    r.exitCode = out.exitCode;
    r.stderrText = out.stderrText;
    return r;
  }
  if (showVersion) {
    r.exit = true;
    r.exitCode = 0;
    r.stdoutText = versionLine() + "\n";
    return r;
  }
  if (!onceEnvOk) {
    r.fatal = "FERROLUX_ONCE must be true or false";
    return r;
  }
  if (!divisorOk) {
    r.fatal = "FERROLUX_TEST_WAIT_DIVISOR must be a whole number from 1 to 1000";
    return r;
  }
  if (c.executor != "docker" && c.executor != "shell") r.fatal = "-executor must be docker or shell";
  return r;
}

namespace {

// A service has no standard error: what ends its start here also goes to the agent log file of a
// state directory that exists already (and, with the service's failure, to the Event Log).
void logStartFailureToStateDir(const config& cfg) {
  if (!runningAsService()) return;
  fileStatus st;
  if (statPath(cfg.stateDir, st) || st.kind != fileKind::directory) return;
  ignoreError(logToFile(joinPath(cfg.stateDir, "agent.log")));
}

}  // namespace

config parseFlags(int argc, char** argv) {
  // Before any secret is read: nothing of the process's memory is for other processes of its user.
  closeProcessToOthers();
  std::vector<std::string> args = programArguments(argc, argv);
  std::string program = args.empty() ? "ferrolux-agent" : args.front();
  if (!args.empty()) args.erase(args.begin());
  flagsResult r = parseFlagsFrom(program, args, env, hostName(), homeDirectory());
  if (r.exit || !r.fatal.empty()) logStartFailureToStateDir(r.cfg);
  if (r.exit) {
    if (!r.stdoutText.empty()) {
      std::fputs(r.stdoutText.c_str(), stdout);
      std::fflush(stdout);
    }
    // Written as the agent log is, byte for byte: no line-end translation by a C runtime in text mode.
    writeStandardError(r.stderrText);
    if (r.exitCode != 0) {
      if (runningAsService()) agentLog(r.stderrText);
      reportServiceFailure(r.stderrText, r.exitCode);
    } else {
      reportServiceExit(0);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): at start-up; the threads already there (stop signals, orphans) only wait
    std::exit(r.exitCode);
  }
  if (!r.fatal.empty()) fatalStop(r.fatal);
  // The registration token has been read: it no longer shows in the process's command line or
  // environment (ps, /proc/<pid>/cmdline and environ), nor reaches any child from there.
  eraseFromCommandLine(argc, argv, r.cfg.regToken);
  eraseFromEnvironment("FERROLUX_REGISTRATION_TOKEN");
  return r.cfg;
}

}  // namespace fx
