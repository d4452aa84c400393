// The command lines and the environment of a step, as pure functions of the job and the settings.
#include "job/step.h"

#include "platform/processes/shell.h"
#include "platform/runtime/env.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"

namespace fx {

std::string containerName(const std::string& buildId, int idx) { return formatf("frv-%s-%d", buildId, idx); }

namespace {

std::vector<std::string> dockerArgsWith(const config& cfg, const job& j, int idx, const std::string& script,
                                        const std::string& srcDir, const std::string& scriptFile,
                                        bool treeOfAnotherUser) {
  // One fixed template; the name, the mount, the memory and the cpus are filled in per step. The
  // mount is "-v" "SRC:/workspace", or the --mount form for a source that "-v" cannot carry (a ":").
  const std::vector<std::string> bind = dockerBindArgs(hostPathStyle(), srcDir, "/workspace");
  // The options in their pairs (not one per line).
  // clang-format off
  std::vector<std::string> args = {
      "run", "--rm",
      "--name", containerName(j.buildId, idx),
      bind[0], bind[1],
      "-w", "/workspace",
      "--memory", cfg.memory,
      "--cpus", cfg.cpus,
      "--pids-limit", "1024",
      "--security-opt", "no-new-privileges",
      "-e", "CI=true",
      "-e", "FERROLUX=true",
  };
  // clang-format on
  if (treeOfAnotherUser) {
    for (const char* entry :
         {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=/workspace"}) {
      args.push_back("-e");
      args.push_back(entry);
    }
  }
  if (!scriptFile.empty()) {
    const std::vector<std::string> file = dockerBindArgs(hostPathStyle(), scriptFile, containerScriptPath);
    args.insert(args.begin() + 6, file.begin(), file.end());
  }
  for (const auto& [name, value] : j.secrets) {
    (void)value;  // the value travels in the client's environment, never on its command line
    args.push_back("-e");
    args.push_back(name);
  }
  args.push_back(j.image);
  args.push_back("sh");
  args.push_back("-c");
  args.push_back("exec 2>&1; " + script);
  return args;
}

}  // namespace

std::vector<std::string> dockerArgs(const config& cfg, const job& j, int idx, const std::string& script,
                                    const std::string& srcDir, bool treeOfAnotherUser) {
  return dockerArgsWith(cfg, j, idx, script, srcDir, "", treeOfAnotherUser);
}

std::vector<std::string> dockerScriptFileArgs(const config& cfg, const job& j, int idx, const std::string& scriptFile,
                                              const std::string& srcDir, bool treeOfAnotherUser) {
  return dockerArgsWith(cfg, j, idx, std::string(". ") + containerScriptPath, srcDir, scriptFile, treeOfAnotherUser);
}

std::string stepScriptFileName(const std::string& executor, int idx) {
  return formatf("step-%d.%s", idx, executor == "shell" ? shellScriptExtension() : "sh");
}

std::string workspaceOwnerName(const std::string& buildId) { return formatf("frv-%s-owner", buildId); }

processSpec workspaceOwnerCommand(const job& j, const std::string& srcDir, const std::string& owner) {
  const std::vector<std::string> bind = dockerBindArgs(hostPathStyle(), srcDir, "/workspace");
  processSpec spec;
  spec.program = "docker";
  // The options in their pairs (not one per line).
  // clang-format off
  spec.args = {"run", "--rm",
               "--name", workspaceOwnerName(j.buildId),
               "--network", "none",
               "--security-opt", "no-new-privileges",
               bind[0], bind[1],
               "--entrypoint", "chown",
               j.image,
               "-R", owner, "/workspace"};
  // clang-format on
  return spec;
}

processSpec shellCommand(const std::string& script, const std::string& srcDir) {
  processSpec spec;
  spec.program = shellProgram();
  spec.args = shellArgs(script);
  spec.dir = srcDir;
  return spec;
}

std::vector<std::string> stepEnvironment(const std::vector<std::string>& agentEnv, const job& j) {
  std::vector<std::string> env = agentEnv;
  env.reserve(agentEnv.size() + 2 + j.secrets.size());
  env.push_back("CI=true");
  env.push_back("FERROLUX=true");
  for (const auto& [name, value] : j.secrets) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> stepEnvironment(const job& j) { return stepEnvironment(environmentList(), j); }

processSpec containerKillCommand(const std::string& name) {
  processSpec spec;
  spec.program = "docker";
  spec.args = {"kill", name};
  return spec;
}

processSpec containerRemoveCommand(const std::string& name) {
  processSpec spec;
  spec.program = "docker";
  spec.args = {"rm", "-f", name};
  return spec;
}

processSpec containerInspectCommand(const std::string& name) {
  processSpec spec;
  spec.program = "docker";
  spec.args = {"container", "inspect", "--format", "{{.Id}}", name};
  return spec;
}

}  // namespace fx
