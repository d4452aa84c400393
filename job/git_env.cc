#include <re2/re2.h>

#include "job/checkout.h"
#include "platform/env.h"
#include "platform/quoting.h"
#include "platform/text.h"

namespace fx {
namespace {

const RE2& refRe() {
  static const RE2 re("^[A-Za-z0-9._/-]{1,200}$");
  return re;
}

const RE2& shaRe() {
  static const RE2 re("^[0-9a-fA-F]{7,40}$");
  return re;
}

// Compiled with the program's start rather than at the first job.
[[maybe_unused]] const bool patternsReady = (refRe(), shaRe(), true);

}  // namespace

bool safeBranchName(std::string_view branch) {
  if (!RE2::FullMatch(re2::StringPiece(branch.data(), branch.size()), refRe())) return false;
  if (branch.front() == '-') return false;
  return branch.find("..") == std::string_view::npos;
}

bool safeRepoURL(std::string_view url) {
  if (!url.empty() && url.front() == '-') return false;
  return url.find_first_of(" \t\n") == std::string_view::npos;
}

bool pinnableCommit(std::string_view commitSha) {
  return RE2::FullMatch(re2::StringPiece(commitSha.data(), commitSha.size()), shaRe());
}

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
