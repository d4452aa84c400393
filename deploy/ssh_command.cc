// The ssh command line of a deployment and the log lines of its output, as pure functions.
#include "deploy/ssh_deploy.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"

namespace fx {
namespace {

// Turns a deployTarget into the argument list for ssh and prefixes the captured output for the
// log. In this template && stops at the first failing step, so pm2 reloads only after a successful
// install. Plain single quotes suffice because validateDeployTarget admits no quote characters in
// remoteDir or pm2App.
constexpr std::string_view defaultRemoteCommand = "cd '%s' && git pull && npm ci --omit=dev && pm2 reload '%s'";
constexpr int64_t defaultPort = 22;

}  // namespace

std::string deployPortText(int64_t port) { return std::to_string(port < 1 ? defaultPort : port); }

std::string deployRemoteCommand(const deployTarget& t) {
  if (!isBlank(t.command)) return t.command;
  return formatf(defaultRemoteCommand, t.remoteDir, t.pm2App);
}

std::vector<std::string> sshArgs(const deployTarget& t, const std::string& keyFile, const std::string& knownHosts) {
  // BatchMode=yes makes ssh fail instead of waiting at a prompt that nobody would answer.
  return {
      "-n",
      "-T",
      "-i",
      sshIdentityArg(keyFile),
      "-p",
      deployPortText(t.port),
      "-o",
      "BatchMode=yes",
      "-o",
      "IdentitiesOnly=yes",
      "-o",
      "StrictHostKeyChecking=accept-new",
      "-o",
      sshFileOption("UserKnownHostsFile", knownHosts),
      t.user + "@" + t.host,
      deployRemoteCommand(t),
  };
}

std::vector<std::string> sshDeployLogLines(std::string_view output) { return prefixedLines("[ssh-deploy] ", output); }

}  // namespace fx
