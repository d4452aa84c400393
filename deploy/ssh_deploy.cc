#include "deploy/ssh_deploy.h"

#include <re2/re2.h>

#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"

namespace fx {
namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& safeIdentRe() {
  static const RE2 re("^[A-Za-z0-9._-]+$");
  return re;
}
const RE2& safePathRe() {
  static const RE2 re("^/[A-Za-z0-9._/-]+$");
  return re;
}

// A name that ssh or pm2 receive in an argument position: a leading "-" would turn it into an option
// ("-E.log" as the user makes ssh write a log file and take the remote command for the host).
bool isSafeName(const std::string& s) { return RE2::FullMatch(s, safeIdentRe()) && s[0] != '-'; }

}  // namespace

error validateDeployTarget(const deployTarget& t) {
  if (!isSafeName(t.host) || !isSafeName(t.user) || !isSafeName(t.pm2App) ||
      !RE2::FullMatch(t.remoteDir, safePathRe())) {
    return makeError("invalid ssh-pm2 deployTarget parameters");
  }
  return noError();
}

error runSSHDeploy(const stopToken& stop, const job& j, const std::string& workDir, const std::string& stateDir,
                   logStream& ls) {
  return runSSHDeploy(stop, j, workDir, stateDir, ls, sshDeployTimeLimit);
}

error runSSHDeploy(const stopToken& stop, const job& j, const std::string& workDir, const std::string& stateDir,
                   logStream& ls, duration timeLimit) {
  if (!j.deployTarget) return makeError("invalid ssh-pm2 deployTarget parameters");
  const deployTarget& t = *j.deployTarget;
  if (error e = validateDeployTarget(t)) return e;

  auto key = j.secrets.find("SSH_PRIVATE_KEY");
  if (key == j.secrets.end() || key->second.empty()) {
    return makeError("SSH_PRIVATE_KEY secret is required for ssh-pm2 deploy");
  }

  const std::string keyFile = joinPath(workDir, "deploy_key");
  if (error e = writeKeyFile(keyFile, key->second)) return e;
  const std::string known = joinPath(stateDir, "deploy_known_hosts");

  processSpec spec;
  spec.program = "ssh";
  spec.args = sshArgs(t, keyFile, known);
  // The deployment is not bound to the job's cancellation, only to its own time limit and to the
  // stop; at the limit the whole tree that ssh started is ended (a ProxyCommand, for one).
  cancelPair bound{nullptr, nullptr};
  if (timeLimit > duration::zero()) {
    bound = withTimeout(stopContext(stop), timeLimit);
    spec.ctx = bound.ctx;
    spec.killTree = true;
  }
  processResult res = runProcess(spec, captureMode::combined);
  const bool timedOut = spec.ctx && ended(spec.ctx) == endReason::deadlineExceeded;
  if (bound.cancel) bound.cancel();  // releases the deadline's watch

  if (!res.started) return timedOut ? errorf("timed out after %v", timeLimit) : res.err;
  for (const std::string& l : sshDeployLogLines(res.output)) ls.line(l);
  if (!res.err) return noError();
  if (timedOut) return errorf("timed out after %v", timeLimit);
  return res.err;
}

}  // namespace fx
