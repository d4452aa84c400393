// The environment of the git processes: the prompt switched off, the HTTPS token as a credential for
// the repository's origin alone, the ssh command with the key file and the known-hosts file.
#include <string>
#include <utility>
#include <vector>

#include "job/checkout.h"
#include "platform/runtime/env.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"

namespace fx {

namespace {

using gitSettings = std::vector<std::pair<std::string, std::string>>;

// Git for Windows keeps to 259 characters in its own file calls unless told otherwise, and a
// checkout's files go deeper than that under a state directory of ordinary length
// (...\work\<build id>\src\.git\objects\pack\pack-<40 hex digits>.pack).
void appendHostSettings(gitSettings& settings, pathStyle st) {
  if (st == pathStyle::windows) settings.emplace_back("core.longpaths", "true");
}

void appendSettings(std::vector<std::string>& env, const gitSettings& settings) {
  if (settings.empty()) return;
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(settings.size()));
  for (size_t i = 0; i < settings.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + settings[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + settings[i].second);
  }
}

}  // namespace

std::string keyFilePath(pathStyle st, const std::string& workDir) { return joinPath(st, workDir, "id_key"); }

std::string credentialOrigin(const std::string& repoUrl) {
  constexpr std::string_view scheme = "https://";
  if (!hasPrefix(repoUrl, scheme)) return std::string();
  std::string_view authority = std::string_view(repoUrl).substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::string();
  return std::string(scheme) + toLowerAscii(authority);
}

std::vector<std::string> gitHostEnv(const std::vector<std::string>& baseEnv, pathStyle st) {
  std::vector<std::string> env = baseEnv;
  gitSettings settings;
  appendHostSettings(settings, st);
  appendSettings(env, settings);
  return env;
}

std::vector<std::string> gitEnv(const job& j, const std::string& workDir, const std::string& stateDir,
                                const std::vector<std::string>& baseEnv, pathStyle st) {
  std::vector<std::string> env = baseEnv;
  env.push_back("GIT_TERMINAL_PROMPT=0");

  // Settings for these git commands only, through the environment: nothing reaches a command line
  // or a configuration file.
  std::vector<std::pair<std::string, std::string>> settings;
  const std::string token = secretOf(j, "GIT_TOKEN");
  const std::string origin = credentialOrigin(j.repoUrl);
  std::string user;
  if (!token.empty() && !origin.empty()) {
    user = secretOf(j, "GIT_USERNAME");
    if (user.empty()) user = "x-access-token";
    // Basic credentials that git hands out only for the scheme, host and port of the job's URL, and
    // only when that server asks for them: a redirect to another origin is followed without them. An
    // authorization header would go to wherever git's requests go after a redirect. The helpers
    // of the agent's own git configuration are set aside; the helper gets the values from the
    // environment, so they are on no command line.
    settings.emplace_back("credential.helper", "");
    settings.emplace_back("credential." + origin + ".helper", gitCredentialHelper);
  }
  appendHostSettings(settings, st);
  appendSettings(env, settings);
  if (!user.empty()) {
    env.push_back("FERROLUX_GIT_USERNAME=" + user);
    env.push_back("FERROLUX_GIT_TOKEN=" + token);
  }

  if (!secretOf(j, "SSH_PRIVATE_KEY").empty()) {
    const std::string keyPath = toSlash(st, keyFilePath(st, workDir));
    const std::string knownHosts = toSlash(st, joinPath(st, stateDir, "known_hosts"));
    // git runs the command through a shell (Git for Windows: its own POSIX sh), which splits it into
    // words; ssh then splits the option value once more.
    env.push_back(
        "GIT_SSH_COMMAND=" +
        posixShellCommand({"ssh", "-i", sshIdentityArg(keyPath), "-o", "IdentitiesOnly=yes", "-o",
                           "StrictHostKeyChecking=accept-new", "-o", sshFileOption("UserKnownHostsFile", knownHosts)}));
  }
  return env;
}

std::vector<std::string> gitEnv(const job& j, const std::string& workDir, const std::string& stateDir) {
  return gitEnv(j, workDir, stateDir, environmentList(), hostPathStyle());
}

}  // namespace fx
