// Deployments against a real OpenSSH server on loopback, with a real git working copy as the
// application directory and stand-in npm and pm2 programs that record how they were called.
#include "deploy/ssh_deploy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/text/paths.h"
#include "support/expect_ok.h"
#include "support/recording_plane.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

error run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  processSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  result<processOutput> r = runProcess(spec, captureMode::combined);
  // The output is handed over before the error is looked at, so a caller gets it on failure too.
  // Trimming lets the hash from rev-parse be compared without its newline.
  if (out) *out = std::string(trimSpace(r.value.output));
  if (r.err) return makeError(r.err.text + ": " + r.value.output);
  return noError();
}

const std::vector<std::string> gitIdent = {"git", "-c", "user.name=Test", "-c", "user.email=test@localhost"};

std::vector<std::string> git(std::initializer_list<std::string> args) {
  std::vector<std::string> v = gitIdent;
  v.insert(v.end(), args);
  return v;
}

struct deployResult {
  error err;
  std::string log;
};

struct SSHDeployServerTest : ::testing::Test {
  sshdServer sshd;
  test::tempDir tmpDir{"ferrolux-deploy-"};
  std::string tmp, work, state, app, seed, bare;

  void SetUp() override {
    if (!sshdInstalled()) GTEST_SKIP() << "OpenSSH server (" << sshdProgram << ") is not installed";
    tmp = tmpDir.path;
    ASSERT_FALSE(tmp.empty());
    work = joinPath(tmp, "work");
    state = joinPath(tmp, "state");
    ASSERT_OK(makeDirs(work, 0700));
    ASSERT_OK(makeDirs(state, 0700));
    error e = startSSHD(sshd);
    ASSERT_OK(e);
    for (const char* prog : {"npm", "pm2"}) {
      std::string rec = joinPath(tmp, std::string(prog) + ".args");
      std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + rec + "'\necho \"" + prog + " stand-in: $*\"\n";
      ASSERT_OK(writeFile(joinPath(sshd.binDir, prog), script, 0755));
    }
  }
  // GoogleTest calls this after a skipped or failed SetUp as well, so the server may never have
  // been started.
  void TearDown() override { stopSSHD(sshd); }

  // A bare repository, a working copy of it as the application directory, and a newer commit pushed
  // after the copy was made.
  void makeApp(std::string& newHead) {
    bare = joinPath(tmp, "origin.git");
    seed = joinPath(tmp, "seed");
    app = joinPath(tmp, "app");
    // A fatal assertion returns from the lambda only, so makeApp runs on after a failed command;
    // its caller has to check HasFatalFailure before using the result.
    auto must = [](const std::vector<std::string>& argv) {
      error e = run(argv);
      ASSERT_OK(e) << argv[argv.size() - 1] << ": " << test::textOf(e);
    };
    must({"git", "init", "-q", "--bare", "--initial-branch=main", bare});
    must({"git", "init", "-q", "--initial-branch=main", seed});
    ASSERT_OK(writeFile(joinPath(seed, "index.js"), "console.log(1)\n", 0644));
    must(git({"-C", seed, "add", "."}));
    must(git({"-C", seed, "commit", "-q", "-m", "one"}));
    must(git({"-C", seed, "push", "-q", bare, "main"}));
    must({"git", "clone", "-q", bare, app});
    // The clone above holds commit one. This second commit reaches only the seed and the bare
    // repository, so app stays one commit behind until a deployment updates it.
    ASSERT_OK(writeFile(joinPath(seed, "index.js"), "console.log(2)\n", 0644));
    must(git({"-C", seed, "commit", "-q", "-am", "two"}));
    must(git({"-C", seed, "push", "-q", bare, "main"}));
    ASSERT_OK(run({"git", "-C", seed, "rev-parse", "HEAD"}, &newHead));
  }

  job deployJob(const std::string& command = "") {
    job j;
    j.buildId = "b1";
    deployTarget t;
    t.type = "ssh-pm2";
    t.host = "127.0.0.1";
    t.user = sshd.user;
    t.port = sshd.port;
    // Without makeApp, app is empty and the plain temporary directory serves for commands that
    // need no repository.
    t.remoteDir = app.empty() ? tmp : app;
    t.pm2App = "web-app";
    t.command = command;
    j.deployTarget = t;
    j.secrets = {{"SSH_PRIVATE_KEY", sshd.clientKey}};
    return j;
  }

  deployResult deploy(const job& j, duration limit = sshDeployTimeLimit) {
    test::recordingPlane rec;
    auto ls = test::streamFor(rec, j);
    deployResult r;
    r.err = runSSHDeploy({}, j, work, state, *ls, limit);
    ls->close();
    r.log = rec.logText();
    return r;
  }

  std::string knownHosts() {
    std::string s;
    ignoreError(readFile(joinPath(state, "deploy_known_hosts"), s));
    return s;
  }
  std::string recorded(const char* prog) {
    std::string s;
    ignoreError(readFile(joinPath(tmp, std::string(prog) + ".args"), s));
    return s;
  }
};

bool everyLineTagged(const std::string& log) {
  for (std::string_view l : split(log, '\n')) {
    // Empty pieces are passed over, such as the one after the final newline; an empty log
    // therefore counts as tagged.
    if (!l.empty() && !hasPrefix(l, "[ssh-deploy] ")) return false;
  }
  return true;
}

TEST_F(SSHDeployServerTest, DefaultCommandUpdatesAndReloads) {
  std::string newHead;
  makeApp(newHead);
  if (HasFatalFailure()) return;

  deployResult r = deploy(deployJob());
  ASSERT_OK(r.err) << test::textOf(r.err) << "\n" << r.log << "\n" << sshdLog(sshd);

  std::string head;
  ASSERT_OK(run({"git", "-C", app, "rev-parse", "HEAD"}, &head));
  EXPECT_EQ(head, newHead);
  EXPECT_EQ(recorded("npm"), "ci --omit=dev\n");
  EXPECT_EQ(recorded("pm2"), "reload web-app\n");
  EXPECT_NE(r.log.find("[ssh-deploy] npm stand-in: ci --omit=dev\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("[ssh-deploy] pm2 stand-in: reload web-app\n"), std::string::npos) << r.log;
  EXPECT_TRUE(everyLineTagged(r.log)) << r.log;

  std::string key;
  ASSERT_OK(readFile(joinPath(work, "deploy_key"), key));
  EXPECT_EQ(key, std::string(trimSpace(sshd.clientKey)) + "\n");
}

TEST_F(SSHDeployServerTest, FailingRemoteCommandLogsItsOutput) {
  // The remote shell's status 3 comes back as the exit status of ssh. The printf sends cr with a
  // carriage return, a blank line and last; the log keeps the carriage return and drops the blank
  // line, so the two tagged lines follow each other directly.
  deployResult r = deploy(deployJob("echo to-out; printf 'cr\\r\\n\\nlast\\n'; echo to-err >&2; exit 3"));
  EXPECT_EQ(test::textOf(r.err), "exit status 3") << r.log << "\n" << sshdLog(sshd);
  EXPECT_NE(r.log.find("[ssh-deploy] to-out\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("[ssh-deploy] to-err\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("[ssh-deploy] cr\r\n[ssh-deploy] last\n"), std::string::npos) << r.log;
  EXPECT_TRUE(everyLineTagged(r.log)) << r.log;
}

TEST_F(SSHDeployServerTest, HostKeyLearntOnceAndChangedKeyRefused) {
  const std::string marker = joinPath(tmp, "ran");
  const std::string command = "touch '" + marker + "' && echo deployed";

  deployResult first = deploy(deployJob(command));
  ASSERT_OK(first.err) << test::textOf(first.err) << "\n" << first.log << "\n" << sshdLog(sshd);
  EXPECT_NE(first.log.find("[ssh-deploy] Warning: Permanently added"), std::string::npos) << first.log;
  EXPECT_NE(first.log.find("[ssh-deploy] deployed\n"), std::string::npos) << first.log;
  const std::string learnt = knownHosts();
  EXPECT_EQ(std::count(learnt.begin(), learnt.end(), '\n'), 1) << learnt;

  deployResult second = deploy(deployJob(command));
  ASSERT_OK(second.err) << test::textOf(second.err) << "\n" << second.log;
  // The whole log is compared: with the key already known, ssh prints no warning and only the
  // command's own line is left.
  EXPECT_EQ(second.log, "[ssh-deploy] deployed\n");
  EXPECT_EQ(knownHosts(), learnt);

  error e = restartSSHD(sshd, true);
  ASSERT_OK(e);
  // The earlier runs left the marker; unless it is removed, the check after the third run could
  // not tell a refused command from one that ran.
  ASSERT_OK(removeTree(marker));
  deployResult third = deploy(deployJob(command));
  EXPECT_EQ(test::textOf(third.err), "exit status 255") << third.log;
  EXPECT_NE(third.log.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << third.log;
  EXPECT_EQ(third.log.find("deployed"), std::string::npos) << third.log;
  EXPECT_FALSE(pathExists(marker));
  EXPECT_EQ(knownHosts(), learnt);
}

TEST_F(SSHDeployServerTest, KeyOfWhiteSpaceFailsInSSH) {
  job j = deployJob("echo deployed");
  // Trimmed, this secret is empty, so deploy_key gets a single newline. The deployment is still
  // attempted, and the failure is ssh's own exit status 255.
  j.secrets["SSH_PRIVATE_KEY"] = " \n\t ";
  deployResult r = deploy(j);
  EXPECT_EQ(test::textOf(r.err), "exit status 255") << r.log;
  EXPECT_EQ(r.log.find("deployed"), std::string::npos) << r.log;
  std::string key;
  ASSERT_OK(readFile(joinPath(work, "deploy_key"), key));
  EXPECT_EQ(key, "\n");
}

TEST_F(SSHDeployServerTest, TimeLimitEndsTheDeployment) {
  // The remote shell writes its process id here before it prints waiting, so once that line is in
  // the log the remote group can be found and ended. Otherwise sleep 60 could outlive the test.
  const std::string pidFile = joinPath(tmp, "remote.pid");
  // The limit leaves a loaded machine time to connect and log in; the remote command outlasts it.
  deployResult r = deploy(deployJob("echo $$ > '" + pidFile + "'; echo waiting; sleep 60; echo never"),
                          std::chrono::seconds(5));
  killRemoteGroup(pidFile);  // the remote side does not notice that its client has gone
  EXPECT_EQ(test::textOf(r.err), "timed out after 5s") << r.log;
  EXPECT_NE(r.log.find("[ssh-deploy] waiting\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("never"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace fx
