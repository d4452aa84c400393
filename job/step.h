// Running one step of a job as a child process, in a throw-away docker container or in the host
// shell, with its own deadline, its output streamed line by line into the job's log stream.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/service/stop.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

// How long the output reader may go on once the step's process has ended. Output that a background
// child of the step still holds open past this is no longer logged: from then on it is read and
// thrown away, so that the child never blocks on it, and the child lives on until the job's process
// scope closes (or, without one, until the step's record is gone).
inline constexpr duration stepOutputGrace = std::chrono::seconds(1);

// The name of a step's container: "frv-<buildId>-<idx>".
std::string containerName(const std::string& buildId, int idx);

// The docker client's arguments for one step (after the program name "docker"). Secret names are
// passed with "-e NAME" only; the client takes their values from its own environment. The container's
// shell runs "exec 2>&1; " and then the script: the container has two output streams of its own,
// which the client would pass on apart, so its standard error joins its standard output there, and
// the log holds the lines in the order they were written (line numbers of the script unchanged).
//
// treeOfAnotherUser: the tree belongs to the agent's user while the container's shell runs as root
// (an agent that is not root), and git in the container would refuse it as of "dubious ownership";
// then "-e" "GIT_CONFIG_COUNT=1", "-e" "GIT_CONFIG_KEY_0=safe.directory", "-e"
// "GIT_CONFIG_VALUE_0=/workspace" follow "FERROLUX=true", so the step's git takes /workspace as its
// own (a step that sets GIT_CONFIG_COUNT itself replaces them).
std::vector<std::string> dockerArgs(const config& cfg, const job& j, int idx, const std::string& script,
                                    const std::string& srcDir, bool treeOfAnotherUser = false);

// Every secret of a docker step is a variable of the host's docker client (it takes the value from
// there), so a name that the host's loader, the client, ssh, a credential helper or an interpreter
// reads is refused: the reason why, or "" for a name that may pass.
std::string_view refusedDockerSecretName(const std::string& name);
// The job's secrets as a docker step can take them: none of a refused name, none whose name no
// environment can hold ("", "=", NUL) and none whose value holds a NUL byte. The error names the
// secret and why.
error checkDockerSecrets(const job& j);
// A script that the host cannot take on a command line (see fitsCommandLine) is written to a file of
// the job's work directory, the folder that holds srcDir, and run from there by the same shell with
// the same environment and exit status: stepScriptFileName(executor, idx) is "step-<idx>.sh", or
// "step-<idx>.ps1" for the Windows shell. The host shell reads it as shellScriptFileCommand says; a
// docker step has it mounted at containerScriptPath, right after the source directory's mount, and
// its shell reads it from there.
inline constexpr const char* containerScriptPath = "/ferrolux-step.sh";
std::string stepScriptFileName(const std::string& executor, int idx);
std::vector<std::string> dockerScriptFileArgs(const config& cfg, const job& j, int idx, const std::string& scriptFile,
                                              const std::string& srcDir, bool treeOfAnotherUser = false);

// The host shell running script in srcDir.
processSpec shellCommand(const std::string& script, const std::string& srcDir);

// The step's whole environment: agentEnv in its order, then "CI=true", "FERROLUX=true" and
// NAME=VALUE for each secret. Later entries win over earlier ones with the same name when the process
// is started.
std::vector<std::string> stepEnvironment(const std::vector<std::string>& agentEnv, const job& j);
// The same with the agent's own environment.
std::vector<std::string> stepEnvironment(const job& j);

// The kill command that stops a step's container: docker kill <name>, with the agent's environment.
processSpec containerKillCommand(const std::string& name);

// After the kill, the container's name is free only once the engine has removed the container: the
// removal that "--rm" asks for runs after the container has stopped, apart from the kill command,
// and a container whose client was ended before it started is never removed by it. So the kill is
// followed by docker rm -f <name> and by docker container inspect <name> until that fails (the
// container is gone), for at most containerRemovalWait.
inline constexpr duration containerRemovalWait = std::chrono::seconds(10);
processSpec containerRemoveCommand(const std::string& name);
processSpec containerInspectCommand(const std::string& name);

// Why this exists: the step containers run as their image's user, usually root, so what the steps
// make in the bind-mounted tree is root's, and an agent running as another user cannot remove the
// job's work directory afterwards. This one throw-away container of the job's image, with the tree
// mounted as the steps have it and no network, gives it all back to owner ("UID:GID"):
// docker run --rm --name frv-<buildId>-owner --network none --security-opt no-new-privileges
//   -v SRC:/workspace --entrypoint chown <image> -R <owner> /workspace
std::string workspaceOwnerName(const std::string& buildId);
processSpec workspaceOwnerCommand(const job& j, const std::string& srcDir, const std::string& owner);
// How long that container may take; past it, it is removed by name.
inline constexpr duration workspaceOwnerWait = std::chrono::seconds(60);
// Runs workspaceOwnerCommand for srcDir, bounded by workspaceOwnerWait, its output discarded; the
// error of the docker client, if any.
error reclaimWorkspace(const job& j, const std::string& srcDir, const std::string& owner);

// Tunables of runStepWith; runStep uses the defaults.
struct stepOptions {
  duration outputGrace = stepOutputGrace;
  // With the docker executor, called with the step's container name before the container is started;
  // an error fails the step without starting it (the job runner records the job's containers so that
  // a start after a crash can remove them).
  std::function<error(const std::string& container)> beforeContainer;
};

// Runs step idx of job j with script in srcDir, under a deadline of cfg.stepTimeout from now that
// also ends with stop.ctx (the stop or the job's cancellation). Writes the process's output (standard
// output and standard error as one stream, in the order written) to ls and nothing of its own.
// Returns no error when the process exits with 0; otherwise the start error, "exit status N", or
// "timed out after <stepTimeout>" when the deadline passed. After a stop, a docker step's container
// is killed and removed without waiting until its name is free (see containerRemovalWait).
error runStep(const stopToken& stop, const config& cfg, const job& j, int idx, const std::string& script,
              const std::string& srcDir, logStream& ls);
error runStepWith(const stopToken& stop, const config& cfg, const job& j, int idx, const std::string& script,
                  const std::string& srcDir, logStream& ls, const stepOptions& opt);

}  // namespace fx
