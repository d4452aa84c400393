// Source checkout: a shallow clone of the job's branch into its source directory, pinned to the job's
// commit when one is given. The job's git credentials reach git only through the environment of the
// git processes, never on a command line, in a URL or in the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/service/stop.h"
#include "platform/text/error.h"
#include "platform/text/paths.h"

namespace fx {

// The value of the job's secret name, or "" when the job has none of that name.
inline std::string secretOf(const job& j, const std::string& name) {
  auto it = j.secrets.find(name);
  return it == j.secrets.end() ? std::string() : it->second;
}

struct checkoutResult {
  std::string sha;  // the full hash of the commit the tree ends on; empty whenever err is set
  error err;
};

// Clones j.branch of j.repoUrl into srcDir (which the clone creates), pins it to j.commitSha when that
// is 7 to 40 hexadecimal digits, and returns the hash of HEAD. An SSH key among the secrets is written
// to "id_key" in workDir; ssh records host keys in "known_hosts" in stateDir. Its git commands end
// with the stop (runGitProcess).
checkoutResult checkout(const stopToken& stop, const job& j, const std::string& workDir, const std::string& srcDir,
                        logStream& ls, const std::string& stateDir);

// The branch names that checkout accepts: 1 to 200 of [A-Za-z0-9._/-], not starting with "-" and
// without "..".
bool safeBranchName(std::string_view branch);
// The repository URLs that checkout accepts: not starting with "-" and holding no blank, tab or line
// feed. An empty URL passes and is left to git.
bool safeRepoURL(std::string_view url);
// Whether commitSha is a commit to pin to: 7 to 40 hexadecimal digits in either letter case.
bool pinnableCommit(std::string_view commitSha);

// The key file's path: "id_key" in workDir.
std::string keyFilePath(pathStyle st, const std::string& workDir);

// The origin a token is for: "https://" and the host (and port) of an "https://" URL, in lower case,
// without user information; "" for any other URL.
std::string credentialOrigin(const std::string& repoUrl);
// The credential helper that gives git the job's token, run by git's shell: it answers "get" with
// the user name and token from the git process's environment.
inline constexpr const char* gitCredentialHelper =
    "!f() { if test \"$1\" = get; then printf 'username=%s\\npassword=%s\\n' \"$FERROLUX_GIT_USERNAME\" "
    "\"$FERROLUX_GIT_TOKEN\"; fi; }; f";

// The environment of the git processes: baseEnv in its order, "GIT_TERMINAL_PROMPT=0", the
// GIT_CONFIG_COUNT/_KEY_n/_VALUE_n entries (when the job has a token and an "https://" URL, the
// agent's credential helpers reset and a helper for the URL's origin alone; then core.longpaths=true
// for Windows paths), FERROLUX_GIT_USERNAME and FERROLUX_GIT_TOKEN with a token, and GIT_SSH_COMMAND when it
// has an SSH key (the key file itself is written by checkout): "ssh -i KEY -o IdentitiesOnly=yes -o
// StrictHostKeyChecking=accept-new -o UserKnownHostsFile=KNOWN", each word quoted for the shell that
// git runs it through, the known-hosts path quoted for ssh as well, both paths with forward slashes.
// Duplicate names are left for the process layer to resolve (last wins).
std::vector<std::string> gitEnv(const job& j, const std::string& workDir, const std::string& stateDir,
                                const std::vector<std::string>& baseEnv, pathStyle st);
// The same with the agent's own environment and the host's path style.
std::vector<std::string> gitEnv(const job& j, const std::string& workDir, const std::string& stateDir);
// The environment of a git command that reads the checked-out tree only (no credentials): baseEnv,
// with core.longpaths=true in GIT_CONFIG_COUNT/_KEY_0/_VALUE_0 for Windows paths.
std::vector<std::string> gitHostEnv(const std::vector<std::string>& baseEnv, pathStyle st);

}  // namespace fx
