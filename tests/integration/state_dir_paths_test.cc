// State directories whose names other programs would read differently (blanks, quotes, backslashes,
// shell characters, ":" and ",", non-ASCII letters, a long path): against the real OpenSSH server
// of the deployment tests and the real git, each must keep its known-hosts files inside itself, an
// ssh checkout and a deployment must both work, and once the server's host key has been swapped both
// must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy/ssh_deploy.h"
#include "job/checkout.h"
#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "support/expect_ok.h"
#include "support/recording_plane.h"
#include "support/sshd_fixture.h"
#include "support/state_dir_rows.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

error run(const std::vector<std::string>& argv) {
  processSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  processResult r = runProcess(spec, captureMode::combined);
  if (r.err) return makeError(r.err.text + ": " + r.output);
  return noError();
}

struct stageResult {
  error err;
  std::string log;
};

// The files below root, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t lineCount(const std::string& path) {
  std::string s;
  if (readFile(path, s)) return 0;
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

struct StateDirPathsTest : ::testing::Test {
  sshdServer sshd;
  test::tempDir tmp{"fx-statedir-"};
  std::string repoUrl;

  void SetUp() override {
    if (!sshdInstalled()) GTEST_SKIP() << "OpenSSH server (" << sshdProgram << ") is not installed";
    ASSERT_OK(startSSHD(sshd));
    // The repository the checkouts clone over ssh, at a plain path of its own.
    const std::string seed = tmp / "seed", bare = tmp / "origin.git";
    ASSERT_OK(run({"git", "init", "-q", "--bare", "--initial-branch=main", bare}));
    ASSERT_OK(run({"git", "init", "-q", "--initial-branch=main", seed}));
    ASSERT_OK(writeFile(joinPath(seed, "hello.txt"), "hello over ssh\n", 0644));
    ASSERT_OK(run({"git", "-C", seed, "add", "."}));
    ASSERT_OK(run({"git", "-C", seed, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-qm", "one"}));
    ASSERT_OK(run({"git", "-C", seed, "push", "-q", bare, "main"}));
    repoUrl = "ssh://" + sshd.user + "@127.0.0.1:" + std::to_string(sshd.port) + bare;
  }
  void TearDown() override { stopSSHD(sshd); }

  job jobFor(const std::string& buildId) const {
    job j;
    j.buildId = buildId;
    j.repoUrl = repoUrl;
    j.branch = "main";
    deployTarget t;
    t.type = "ssh-pm2";
    t.host = "127.0.0.1";
    t.user = sshd.user;
    t.port = sshd.port;
    t.remoteDir = "/tmp";
    t.pm2App = "web";
    t.command = "echo deployed";
    j.deployTarget = t;
    j.secrets = {{"SSH_PRIVATE_KEY", sshd.clientKey}};
    return j;
  }

  stageResult checkoutIn(const std::string& stateDir, const job& j) {
    const std::string workDir = joinPath(stateDir, "work", j.buildId);
    EXPECT_OK(makeDirs(workDir, 0700));
    test::recordingPlane rec;
    auto ls = test::streamFor(rec, j);
    stageResult r;
    r.err = checkout({}, j, workDir, joinPath(workDir, "src"), *ls, stateDir).err;
    ls->close();
    r.log = rec.logText();
    return r;
  }
  stageResult deployIn(const std::string& stateDir, const job& j) {
    test::recordingPlane rec;
    auto ls = test::streamFor(rec, j);
    stageResult r;
    r.err = runSSHDeploy({}, j, joinPath(stateDir, "work", j.buildId), stateDir, *ls);
    ls->close();
    r.log = rec.logText();
    return r;
  }
};

TEST_F(StateDirPathsTest, EveryRowKeepsHostKeyCheckingOn) {
  for (const test::stateDirRow& row : test::stateDirRows()) {
    SCOPED_TRACE("state directory row: " + row.label);
    // Each row in a folder of its own, so that a file ssh writes beside the state directory shows.
    const std::string parent = tmp / ("row-" + row.label);
    const std::string stateDir = joinPath(parent, row.name);
    ASSERT_OK(makeDirs(stateDir, 0700));
    if (!row.sibling.empty()) {
      ASSERT_OK(makeDirs(joinPath(parent, row.sibling), 0700));
    }

    // First contact: both known-hosts files are written, inside the state directory.
    job first = jobFor("b1");
    stageResult co = checkoutIn(stateDir, first);
    ASSERT_OK(co.err) << co.log << "\n" << sshdLog(sshd);
    std::string hello;
    ASSERT_OK(readFile(joinPath(joinPath(stateDir, "work", "b1"), "src", "hello.txt"), hello));
    EXPECT_EQ(hello, "hello over ssh\n");
    stageResult dep = deployIn(stateDir, first);
    ASSERT_OK(dep.err) << dep.log << "\n" << sshdLog(sshd);
    EXPECT_NE(dep.log.find("[ssh-deploy] deployed\n"), std::string::npos) << dep.log;
    EXPECT_EQ(lineCount(joinPath(stateDir, "known_hosts")), 1u);
    EXPECT_EQ(lineCount(joinPath(stateDir, "deploy_known_hosts")), 1u);
    std::vector<std::string> outside;
    for (const std::string& f : filesBelow(parent))
      if (!hasPrefix(f, row.name + "/")) outside.push_back(f);
    EXPECT_TRUE(outside.empty()) << "files beside the state directory: " << outside.front();

    // The server's host key swapped: the checkout and the deployment are both refused.
    ASSERT_OK(restartSSHD(sshd, true));
    job second = jobFor("b2");
    co = checkoutIn(stateDir, second);
    EXPECT_EQ(co.err.text, "exit status 128") << co.log;
    EXPECT_NE(co.log.find("Host key verification failed"), std::string::npos) << co.log;
    dep = deployIn(stateDir, second);
    EXPECT_EQ(dep.err.text, "exit status 255") << dep.log;
    EXPECT_NE(dep.log.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << dep.log;
    EXPECT_EQ(dep.log.find("deployed"), std::string::npos) << dep.log;
    EXPECT_EQ(lineCount(joinPath(stateDir, "known_hosts")), 1u);
    EXPECT_EQ(lineCount(joinPath(stateDir, "deploy_known_hosts")), 1u);
  }
}

}  // namespace
}  // namespace fx
