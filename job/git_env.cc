// The environment of the git processes: the prompt switched off, the HTTPS token as an
// authorization header, the ssh command with the key file and the known-hosts file.
#include "job/checkout.h"
#include "platform/env.h"
#include "platform/quoting.h"
#include "platform/text.h"

namespace fx {

std::string keyFilePath(pathStyle st, const std::string& workDir) { return joinPath(st, workDir, "id_key"); }

std::vector<std::string> gitEnv(const job& j, const std::string& workDir, const std::string& stateDir,
                                const std::vector<std::string>& baseEnv, pathStyle st) {
  std::vector<std::string> env = baseEnv;
  env.push_back("GIT_TERMINAL_PROMPT=0");

  const std::string token = secretOf(j, "GIT_TOKEN");
  if (!token.empty() && hasPrefix(j.repoUrl, "https://")) {
    std::string user = secretOf(j, "GIT_USERNAME");
    if (user.empty()) user = "x-access-token";
    env.push_back("GIT_CONFIG_COUNT=1");
    env.push_back("GIT_CONFIG_KEY_0=http.extraHeader");
    env.push_back("GIT_CONFIG_VALUE_0=Authorization: Basic " + base64Encode(user + ":" + token));
  }

  if (!secretOf(j, "SSH_PRIVATE_KEY").empty()) {
    const std::string keyPath = toSlash(st, keyFilePath(st, workDir));
    const std::string knownHosts = toSlash(st, joinPath(st, stateDir, "known_hosts"));
    // git runs the command through a shell (Git for Windows: its own POSIX sh), which splits it into
    // words; ssh then splits the option value once more.
    env.push_back("GIT_SSH_COMMAND=" +
                  posixShellCommand({"ssh", "-i", sshIdentityArg(keyPath), "-o", "IdentitiesOnly=yes", "-o",
                                     "StrictHostKeyChecking=accept-new", "-o",
                                     sshFileOption("UserKnownHostsFile", knownHosts)}));
  }
  return env;
}

std::vector<std::string> gitEnv(const job& j, const std::string& workDir, const std::string& stateDir) {
  return gitEnv(j, workDir, stateDir, environmentList(), hostPathStyle());
}

}  // namespace fx
