/*
 * Checks the ssh-pm2 deploy from parameter validation through the ssh argument list and output
 * formatting to the failures of a whole run. Nearly every test starts from one valid target and
 * changes only what it examines, so a failure points at that field. No test needs a server:
 * validation, argument building and log formatting are called directly, and the full runs all end
 * before a connection is made. The full runs take a work directory for the key file and a state
 * directory for the known hosts.
 */
#include "deploy/ssh_deploy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files/files.h"
#include "platform/runtime/env.h"
#include "platform/text/paths.h"
#include "support/expect_ok.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

// Port and command stay unset here; the tests that depend on them set their own.
deployTarget goodTarget() {
  deployTarget t;
  t.type = "ssh-pm2";
  t.host = "deploy.example-1.internal";
  t.user = "app_user";
  t.pm2App = "web-app.v2";
  t.remoteDir = "/srv/apps/web";
  return t;
}

TEST(SSHDeployTest, ValidTargetPasses) { EXPECT_OK(validateDeployTarget(goodTarget())); }

// All refusals share one fixed text that names neither the field nor the value, so the test adds
// both to its failure output.
TEST(SSHDeployTest, UnsafeParametersAreRefused) {
  struct tc {
    const char* field;
    std::string value;
  };
  // The user opens the "user@host" argument, so "-E.log" would reach ssh as an option rather than
  // a destination. The directory and the app name stand inside single quotes in the remote
  // command, where a value such as "/srv/a'b" would end the quoting early.
  const std::vector<tc> cases = {
      {"host", ""},
      {"host", "::1"},
      {"host", "a@b"},
      {"host", "a b"},
      {"host", "a\n"},
      {"host", "-v"},
      {"host", "-oProxyCommand=x"},
      {"user", ""},
      {"user", "a:b"},
      {"user", "root@x"},
      {"user", "a b"},
      {"user", "\nroot"},
      {"user", "-E.log"},
      {"user", "-"},
      {"pm2App", ""},
      {"pm2App", "a:b"},
      {"pm2App", "a@b"},
      {"pm2App", "a b"},
      {"pm2App", "a\n"},
      {"pm2App", "-h"},
      {"pm2App", "x'; rm -rf /; '"},
      {"remoteDir", "/"},
      {"remoteDir", "srv/app"},
      {"remoteDir", ""},
      {"remoteDir", "   "},
      {"remoteDir", "/srv/my app"},
      {"remoteDir", "/srv/a'b"},
      {"remoteDir", "/srv/a;b"},
      {"remoteDir", "/srv/a\n"},
  };
  for (const auto& c : cases) {
    deployTarget t = goodTarget();
    // Copied into a std::string so that == compares the text; on the const char* it would compare
    // addresses.
    std::string f = c.field;
    if (f == "host") t.host = c.value;
    if (f == "user") t.user = c.value;
    if (f == "pm2App") t.pm2App = c.value;
    if (f == "remoteDir") t.remoteDir = c.value;
    error e = validateDeployTarget(t);
    EXPECT_TRUE(e) << f << "=" << quote(c.value);
    EXPECT_EQ(test::textOf(e), "invalid ssh-pm2 deployTarget parameters") << f << "=" << quote(c.value);
  }
}

// The limits of the refusals above: a dash is accepted inside or at the end of a name, and "." and
// ".." segments are accepted in an absolute path.
TEST(SSHDeployTest, AcceptedShapes) {
  deployTarget t = goodTarget();
  t.remoteDir = "/srv/../srv/./app-1_x";
  t.host = "127.0.0.1";
  t.user = "a-";
  t.pm2App = "x-y";
  EXPECT_OK(validateDeployTarget(t));
}

TEST(SSHDeployTest, ArgumentsInOrder) {
  deployTarget t = goodTarget();
  t.port = 2222;
  // Options must precede the destination, because ssh takes what follows it as the remote command.
  // BatchMode keeps ssh from waiting at a prompt nobody answers, and the && chain reaches the
  // reload only if the pull and the install succeeded.
  std::vector<std::string> want = {
      "-n",
      "-T",
      "-i",
      "/w/deploy_key",
      "-p",
      "2222",
      "-o",
      "BatchMode=yes",
      "-o",
      "IdentitiesOnly=yes",
      "-o",
      "StrictHostKeyChecking=accept-new",
      "-o",
      "UserKnownHostsFile=/s/deploy_known_hosts",
      "app_user@deploy.example-1.internal",
      "cd '/srv/apps/web' && git pull && npm ci --omit=dev && pm2 reload 'web-app.v2'",
  };
  EXPECT_EQ(sshArgs(t, "/w/deploy_key", "/s/deploy_known_hosts"), want);
}

// Zero and negative ports fall back to 22. Index 5 is the value after "-p", so a change in the
// argument order breaks this test too.
TEST(SSHDeployTest, PortText) {
  const std::vector<std::pair<int64_t, std::string>> cases = {{0, "22"},  {-1, "22"},     {-65536, "22"},  {1, "1"},
                                                              {22, "22"}, {2222, "2222"}, {70000, "70000"}};
  for (const auto& [port, want] : cases) {
    deployTarget t = goodTarget();
    t.port = port;
    EXPECT_EQ(sshArgs(t, "k", "h")[5], want) << port;
  }
}

// A command of nothing but whitespace counts as unset and yields the default; any other is sent
// unchanged, outer spaces and line feed included. Index 15 is the last argument, after the
// destination.
TEST(SSHDeployTest, RemoteCommand) {
  const std::string def = "cd '/srv/apps/web' && git pull && npm ci --omit=dev && pm2 reload 'web-app.v2'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", def},
      {"   ", def},
      {" \t\r\n ", def},
      {"./deploy.sh", "./deploy.sh"},
      {"  pm2 restart all \n", "  pm2 restart all \n"},
  };
  for (const auto& [command, want] : cases) {
    deployTarget t = goodTarget();
    t.command = command;
    EXPECT_EQ(sshArgs(t, "k", "h")[15], want) << quote(command);
  }
}

// Output is split at line feeds alone, so "second\r" keeps its carriage return. The empty piece
// between the two line feeds of "a\n\nb" gives no log line.
TEST(SSHDeployTest, OutputLines) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a\n\nb", {"[ssh-deploy] a", "[ssh-deploy] b"}},
      {"", {}},
      {" \r\n\t\n ", {}},
      // The whole is trimmed, the pieces are not.
      {"\n  first  \nsecond\r\nthird\n\n", {"[ssh-deploy] first  ", "[ssh-deploy] second\r", "[ssh-deploy] third"}},
      {"a\n  b  \nc", {"[ssh-deploy] a", "[ssh-deploy]   b  ", "[ssh-deploy] c"}},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(sshDeployLogLines(out), want) << quote(out);
}

job deployJob(std::map<std::string, std::string> secrets) {
  job j;
  j.buildId = "b1";
  j.deployTarget = goodTarget();
  j.secrets = std::move(secrets);
  return j;
}

// Nothing is logged in these cases, so the log stream never posts.
TEST(SSHDeployTest, RefusedBeforeAnythingIsWritten) {
  struct tc {
    job j;
    std::string want;
  };
  // Both jobs carry a key, so only the target can be the reason for their refusal.
  job invalid = deployJob({{"SSH_PRIVATE_KEY", "key"}});
  invalid.deployTarget->remoteDir = "/";
  job noTarget = deployJob({{"SSH_PRIVATE_KEY", "key"}});
  noTarget.deployTarget.reset();
  const std::vector<tc> cases = {
      {deployJob({}), "SSH_PRIVATE_KEY secret is required for ssh-pm2 deploy"},
      {deployJob({{"SSH_PRIVATE_KEY", ""}, {"OTHER", "x"}}), "SSH_PRIVATE_KEY secret is required for ssh-pm2 deploy"},
      {invalid, "invalid ssh-pm2 deployTarget parameters"},
      {noTarget, "invalid ssh-pm2 deployTarget parameters"},
  };
  for (const auto& c : cases) {
    // New directories for each case, so a file written by one cannot show up in the checks of the
    // next.
    test::tempDir work("ferrolux-deploy-work-"), state("ferrolux-deploy-state-");
    auto ls = newLogStream(config{}, "tok", c.j, nullptr);
    error e = runSSHDeploy({}, c.j, work.path, state.path, *ls);
    EXPECT_EQ(test::textOf(e), c.want);
    EXPECT_FALSE(pathExists(joinPath(work.path, "deploy_key")));
    EXPECT_FALSE(pathExists(joinPath(state.path, "deploy_known_hosts")));
    EXPECT_TRUE(ls->pending().empty());
    ls->close();
  }
}

TEST(SSHDeployTest, KeyFileThatCannotBeWrittenFails) {
  test::tempDir work("ferrolux-deploy-work-"), state("ferrolux-deploy-state-");
  job j = deployJob({{"SSH_PRIVATE_KEY", "key"}});
  auto ls = newLogStream(config{}, "tok", j, nullptr);
  // The work directory does not exist and is not created by the deploy; the error has to name the
  // full path of the key file.
  error e = runSSHDeploy({}, j, joinPath(work.path, "missing"), state.path, *ls);
  EXPECT_TRUE(e);
  EXPECT_NE(test::textOf(e).find(joinPath(work.path, "missing/deploy_key")), std::string::npos) << test::textOf(e);
  EXPECT_TRUE(ls->pending().empty());
  ls->close();
}

// ssh not on the search path: the start failure comes back as it is and nothing is logged; the key file
// has been written by then, trimmed, with one line feed, owner-only.
TEST(SSHDeployTest, StartFailureReturnedAsIs) {
  test::tempDir work("ferrolux-deploy-work-"), state("ferrolux-deploy-state-");
  job j = deployJob({{"SSH_PRIVATE_KEY", "\n  -----BEGIN KEY-----\nabc\n-----END KEY-----  \n\n"}});
  auto ls = newLogStream(config{}, "tok", j, nullptr);
  error e;
  {
    // The state directory holds no program called ssh, so the lookup fails. The block limits the
    // changed PATH to this one run.
    test::scopedEnv noSsh("PATH", state.path);
    // Stops the test if PATH was not replaced, since the run could then start the host's real ssh.
    ASSERT_EQ(getEnv("PATH"), state.path);
    e = runSSHDeploy({}, j, work.path, state.path, *ls);
  }
  EXPECT_EQ(test::textOf(e), "exec: \"ssh\": executable file not found in $PATH");
  EXPECT_TRUE(ls->pending().empty());
  ls->close();

  std::string key;
  ASSERT_OK(readFile(joinPath(work.path, "deploy_key"), key));
  // Only the outer whitespace is gone; the line feeds between the key's lines must survive or the
  // key is unreadable.
  EXPECT_EQ(key, "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  fileStatus st;
  ASSERT_OK(statPath(joinPath(work.path, "deploy_key"), st));
  // The mask leaves just the permission bits. OpenSSH refuses a private key file that group or
  // others can read.
  EXPECT_EQ(st.mode & 0777, 0600u);
}

}  // namespace
}  // namespace fx
