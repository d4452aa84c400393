// The command lines and environment values the agent hands to ssh, git, docker and PowerShell when
// the state directory comes from a USERPROFILE with a blank or a trailing backslash, read back by a
// real child (argv_child.exe) after the Windows quoting; and the refusal of a USERPROFILE so long that
// a job's paths would pass what Windows programs take.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/ssh_deploy.h"
#include "job/checkout.h"
#include "job/step.h"
#include "plane/settings.h"
#include "plane/state_dir.h"
#include "platform/processes/process.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "platform/text/win32_text_internal.h"
#include "support/expect_ok.h"

namespace fx {
namespace {

using namespace std::chrono_literals;

std::string childExe() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string p = fromWide(std::wstring_view(buf, n));
  return p.substr(0, p.find_last_of("\\/")) + "\\argv_child.exe";
}

std::string hexOf(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// What a real child receives as its arguments, one hexadecimal line each.
std::string receivedArgs(const std::vector<std::string>& args) {
  processSpec s;
  s.program = childExe();
  s.args = {"args"};
  s.args.insert(s.args.end(), args.begin(), args.end());
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  return r.value.output;
}

std::string hexLines(const std::vector<std::string>& args) {
  std::string want;
  for (const auto& a : args) want += hexOf(a) + "\n";
  return want;
}

// The value of one variable as a real child sees it in the environment it is given.
std::string receivedVariable(const std::vector<std::string>& env, const std::string& name) {
  processSpec s;
  s.program = childExe();
  s.args = {"env", name};
  s.replaceEnv = true;
  s.env = env;
  s.ctx = withTimeout(backgroundContext(), 60s).ctx;
  result<processOutput> r = runProcess(s, captureMode::stdoutOnly);
  EXPECT_OK(r.err);
  return r.value.output;
}

std::string stateDirFor(const std::string& home) {
  flagsResult r = parseFlagsFrom(
      "ferrolux-agent", {}, [](const std::string&, const std::string& def) { return def; }, "host", home);
  EXPECT_FALSE(r.exit);
  return r.cfg.stateDir;
}

TEST(WinCommandLinesTest, AUserProfileWithABlankOrATrailingBackslash) {
  for (const std::string home : {"C:\\Users\\Jane Smith", "C:\\Users\\Jane Smith\\"}) {
    SCOPED_TRACE(home);
    const std::string stateDir = stateDirFor(home);
    EXPECT_EQ(stateDir, "C:\\Users\\Jane Smith\\.ferrolux-agent");
    EXPECT_FALSE(checkStateDir(pathStyle::windows, stateDir, "C:\\"));
    const std::string workDir = joinPath(stateDir, "work", "b1");
    const std::string srcDir = joinPath(workDir, "src");

    // ssh of the deployment: the known-hosts value in double quotes for ssh's own splitting, its
    // backslashes doubled; every argument arrives whole.
    deployTarget t;
    t.host = "deploy.example";
    t.user = "ci";
    t.port = 2222;
    t.remoteDir = "/srv/app";
    t.pm2App = "web";
    const std::vector<std::string> ssh = sshArgs(t, joinPath(workDir, "deploy_key"),
                                                 joinPath(stateDir, "deploy_known_hosts"));
    EXPECT_EQ(ssh[3], "C:\\Users\\Jane Smith\\.ferrolux-agent\\work\\b1\\deploy_key");
    EXPECT_EQ(ssh[13], "UserKnownHostsFile=\"C:\\\\Users\\\\Jane Smith\\\\.ferrolux-agent\\\\deploy_known_hosts\"");
    EXPECT_EQ(receivedArgs(ssh), hexLines(ssh));

    // git: the clone's arguments, and the ssh command it runs through its POSIX shell, which reaches
    // it unchanged in its environment.
    job j;
    j.buildId = "b1";
    j.repoUrl = "ssh://git@example.invalid/r.git";
    j.branch = "main";
    j.image = "alpine:3";
    j.secrets = {{"SSH_PRIVATE_KEY", "k"}};
    const std::vector<std::string> clone = {"clone", "--depth", "50", "--branch", "main", "--", j.repoUrl, srcDir};
    EXPECT_EQ(receivedArgs(clone), hexLines(clone));
    const std::vector<std::string> env = gitEnv(j, workDir, stateDir, {}, pathStyle::windows);
    const std::string sshCommand =
        "ssh -i 'C:/Users/Jane Smith/.ferrolux-agent/work/b1/id_key' -o IdentitiesOnly=yes -o "
        "StrictHostKeyChecking=accept-new -o 'UserKnownHostsFile=\"C:/Users/Jane Smith/.ferrolux-agent/known_hosts\"'";
    EXPECT_EQ(env.back(), "GIT_SSH_COMMAND=" + sshCommand);
    EXPECT_EQ(receivedVariable(env, "GIT_SSH_COMMAND"), sshCommand + "\n");

    // docker: the work folder as the mount's source, with its drive, blank and backslashes.
    config cfg;
    cfg.memory = "2g";
    cfg.cpus = "2";
    const std::vector<std::string> docker = dockerArgs(cfg, j, 0, "echo \"it's\" \\", srcDir);
    EXPECT_EQ(docker[4], "-v");
    EXPECT_EQ(docker[5], "C:\\Users\\Jane Smith\\.ferrolux-agent\\work\\b1\\src:/workspace");
    EXPECT_EQ(receivedArgs(docker), hexLines(docker));
  }
}

// PowerShell gets the script as one argument and the secrets as environment values: values, never
// code, so quotes, "%", "$", backquotes and a trailing backslash arrive as they are.
TEST(WinCommandLinesTest, PowerShellGetsTheScriptWholeAndTheValuesUnchanged) {
  job j;
  const std::string value = "pa ss\"w'o%PATH%rd$env:X`n\\";
  j.secrets = {{"FX_VALUE", value}, {"FX_EMPTY_LOOKING", "\"\""}};
  const std::string script = "Write-Output \"$env:FX_VALUE\"; exit 3 \\";
  processSpec ps = shellCommand(script, "C:\\Users\\Jane Smith\\.ferrolux-agent\\work\\b1\\src");
  EXPECT_EQ(ps.program, "powershell");
  EXPECT_EQ(receivedArgs(ps.args), hexLines(ps.args));
  const std::vector<std::string> env = stepEnvironment({"SystemRoot=C:\\windows"}, j);
  EXPECT_EQ(receivedVariable(env, "FX_VALUE"), value + "\n");
  EXPECT_EQ(receivedVariable(env, "FX_EMPTY_LOOKING"), "\"\"\n");
  EXPECT_EQ(receivedVariable(env, "CI"), "true\n");
}

TEST(WinCommandLinesTest, AUserProfilePastTheLimitIsRefused) {
  const std::string home = "C:\\Users\\" + std::string(250, 'j');
  const std::string stateDir = stateDirFor(home);
  error e = checkStateDir(pathStyle::windows, stateDir, "C:\\");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text.find("cannot be used: a job's paths under it can reach"), std::string::npos) << e.text;
  EXPECT_NE(e.text.find("Windows programs (ssh, git, PowerShell) take at most 259"), std::string::npos) << e.text;
  // One short enough still passes.
  EXPECT_FALSE(checkStateDir(pathStyle::windows, stateDirFor("C:\\Users\\" + std::string(80, 'j')), "C:\\"));
}

}  // namespace
}  // namespace fx
