// The ssh/pm2 deployment: logs in to the target host with the job's key and runs one remote command
// there (by default: update the git working copy, install production dependencies, reload under pm2).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/service/stop.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

// How long one deployment may run. A remote host that stops answering would otherwise keep the job
// waiting for as long as the connection stays open; at the limit ssh (and everything it started) is
// ended, its output so far is logged, and the deployment fails with "timed out after 30m0s".
inline constexpr duration sshDeployTimeLimit = std::chrono::minutes(30);

// Whether host, user and pm2App are safe identifiers and remoteDir a safe absolute path. Failure is
// "invalid ssh-pm2 deployTarget parameters". A host, user or application name that begins with "-" is
// refused as well: it would reach ssh (or pm2) as an option instead of a name.
error validateDeployTarget(const deployTarget& t);

// The port text: the target's port, or 22 when it is below 1.
std::string deployPortText(int64_t port);

// The remote command: the target's command unchanged when it holds anything but white space,
// otherwise the default command for remoteDir and pm2App.
std::string deployRemoteCommand(const deployTarget& t);

// The 16 arguments after "ssh" for the target, the key file and the known-hosts file. The
// known-hosts path is an option value, which ssh splits itself: it is quoted the way ssh reads it.
std::vector<std::string> sshArgs(const deployTarget& t, const std::string& keyFile, const std::string& knownHosts);

// The log lines for ssh's captured output: the whole trimmed, split at line feeds, empty pieces
// dropped, each piece (not trimmed itself) behind "[ssh-deploy] ".
std::vector<std::string> sshDeployLogLines(std::string_view output);

// Deploys the job's "ssh-pm2" target. workDir is the job's work directory (it receives the key file
// "deploy_key"), stateDir the agent's state directory (it holds "deploy_known_hosts"), ls the job's log.
// Blocks until ssh has ended or the time limit is reached; a limit of zero or less sets none. Not
// ended by the job's cancellation: with a limit, ssh and what it started end with the stop as well.
error runSSHDeploy(const stopToken& stop, const job& j, const std::string& workDir, const std::string& stateDir,
                   logStream& ls);
error runSSHDeploy(const stopToken& stop, const job& j, const std::string& workDir, const std::string& stateDir,
                   logStream& ls, duration timeLimit);

}  // namespace fx
