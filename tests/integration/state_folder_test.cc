// The real agent and its state directory across runs: what a SIGKILLed run leaves is cleaned up and
// reported by the next start, one state directory serves one agent at a time, the token file is
// read strictly and written whole, and a state directory that others can reach is refused or repaired.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devplane/devplane.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

size_t countPath(const devPlane& dp, std::string_view path) {
  size_t n = 0;
  for (auto& r : requests(dp)) n += r.path == path;
  return n;
}

// The local control plane and the real shell agent on one state directory, started again as often
// as a test likes.
struct stateFixture {
  tempDir dir;
  std::string d = dir.path;
  devPlaneHandle plane;

  std::string stateDir() const { return d + "/state"; }
  std::string tokenFile() const { return stateDir() + "/agent.token"; }

  explicit stateFixture(std::vector<json> jobs = {}) {
    devPlaneOptions opts;
    opts.registrationToken = "reg-1";
    opts.agentToken = "agent-token-0123456789abcdef0123456789abcdef";
    opts.jobs = std::move(jobs);
    plane = startDevPlane(std::move(opts));
  }
  std::vector<std::string> args() const {
    return {"-url",  baseUrl(*plane), "-state-dir",          stateDir(), "-executor", "shell",
            "-name", "agent-1",       "-registration-token", "reg-1"};
  }
  std::unique_ptr<childProcess> start() { return startAgent(args(), minimalEnvironment(d)); }
  bool waitForBuildLog(const std::string& id, std::string_view needle, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fx::logText(*plane, id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// SIGKILL while a step runs, then a new start on the same state directory: before its first claim it
// removes the job's work directory with its key file and reports the build as failed.
TEST(StateFolderTest, TheNextStartCleansUpAndReportsWhatASigkilledRunLeft) {
  stateFixture f;
  const std::string id = "crash1";
  job j = shellJob(id, {{"long", "echo started; sleep 300"}}, makeOriginRepo(f.d));
  j.secrets = {{"SSH_PRIVATE_KEY", "-----BEGIN KEY-----\nnot a real key\n-----END KEY-----"}};
  addJob(*f.plane, claimJson(j));
  const std::string workDir = f.stateDir() + "/work/" + id;

  auto first = f.start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*first);
  ASSERT_TRUE(fs::exists(workDir + "/id_key"));
  killChild(*first);
  ASSERT_TRUE(fs::exists(workDir + "/src"));
  ASSERT_TRUE(completions(*f.plane, id).empty());
  // A folder of another agent's state, nested here by mistake, is not a job's.
  fs::create_directories(f.stateDir() + "/work/nested");
  std::ofstream(f.stateDir() + "/work/nested/agent.token") << "someone else's";
  const size_t claimsBefore = countPath(*f.plane, "/api/agents/jobs/claim");

  auto second = f.start();
  ASSERT_TRUE(second);
  ASSERT_TRUE(waitForLogLine(*second, "online as", 60s)) << logText(*second);
  const std::string log = logText(*second);
  EXPECT_FALSE(fs::exists(workDir)) << log;
  EXPECT_FALSE(fs::exists(f.stateDir() + "/work/" + id + ".job")) << log;
  EXPECT_TRUE(fs::exists(f.stateDir() + "/work/nested/agent.token"));
  const size_t removed = log.find("removed work directory " + workDir + " left by an earlier run\n");
  const size_t reported = log.find(
      "build " + id + " was under way when the agent last ended: reported FAILED (agent restarted during the build)\n");
  const size_t online = log.find("online as");
  EXPECT_NE(removed, std::string::npos) << log;
  EXPECT_NE(reported, std::string::npos) << log;
  EXPECT_LT(removed, online) << log;
  EXPECT_LT(reported, online) << log;
  auto done = completions(*f.plane, id);
  ASSERT_EQ(done.size(), 1u) << log;
  EXPECT_EQ(done[0]["status"], "FAILED");
  EXPECT_EQ(done[0]["error"], "agent restarted during the build");
  EXPECT_EQ(done[0]["commitSha"], "");
  // The report went out before the first claim of the new run.
  auto reqs = requests(*f.plane);
  size_t claims = 0;
  for (const auto& r : reqs) {
    if (r.path == "/api/agents/jobs/claim") claims++;
    if (r.path == "/api/agents/jobs/" + id + "/complete") {
      EXPECT_EQ(claims, claimsBefore);
      break;
    }
  }
  // A third start finds nothing left to clean.
  killChild(*second);
  auto third = f.start();
  ASSERT_TRUE(waitForLogLine(*third, "online as", 60s)) << logText(*third);
  EXPECT_EQ(logText(*third).find("left by an earlier run"), std::string::npos) << logText(*third);
  EXPECT_EQ(completions(*f.plane, id).size(), 1u);
}

// One state directory, one agent: a second start on it refuses, naming the folder, and sends
// nothing; once the first has ended, even by SIGKILL, the folder is free again.
TEST(StateFolderTest, ASecondAgentOnTheSameStateDirectoryRefusesToStart) {
  stateFixture f;
  auto first = f.start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitForLogLine(*first, "online as", 30s)) << logText(*first);
  ASSERT_TRUE(waitForRequest(
      *f.plane, [](const recordedRequest& r) { return r.path == "/api/agents/jobs/claim"; }, 30s));
  const size_t before = requests(*f.plane).size();

  auto second = f.start();
  ASSERT_TRUE(second);
  EXPECT_EQ(waitExit(*second, 30s), 1) << logText(*second);
  EXPECT_NE(logText(*second).find("state directory " + quote(f.stateDir()) + " is in use by another agent ("),
            std::string::npos)
      << logText(*second);
  EXPECT_EQ(logText(*second).find("online as"), std::string::npos);
  EXPECT_EQ(countPath(*f.plane, "/api/agents/register"), 1u);
  // The first goes on; whatever came in meanwhile is its own claims and heartbeats.
  for (size_t i = before; i < requests(*f.plane).size(); i++) {
    EXPECT_NE(requests(*f.plane)[i].path, "/api/agents/register");
  }
  EXPECT_EQ(waitExit(*first, 100ms), std::nullopt);

  killChild(*first);
  auto third = f.start();
  ASSERT_TRUE(third);
  EXPECT_TRUE(waitForLogLine(*third, "online as", 30s)) << logText(*third);
}

// Only a token file that is not there (or holds nothing) means "register"; one that cannot be read
// stops the start without registering.
TEST(StateFolderTest, AnUnreadableTokenFileStopsTheStartWithoutRegistering) {
  stateFixture f;
  // A directory where the token file should be.
  fs::create_directories(f.tokenFile());
  auto agent = f.start();
  ASSERT_TRUE(agent);
  EXPECT_EQ(waitExit(*agent, 30s), 1) << logText(*agent);
  // The path as the host writes it (the Windows agent under wine joins with backslashes).
  EXPECT_NE(logText(*agent).find("saved agent token cannot be read: "), std::string::npos) << logText(*agent);
  EXPECT_NE(logText(*agent).find("agent.token: "), std::string::npos) << logText(*agent);
  EXPECT_EQ(countPath(*f.plane, "/api/agents/register"), 0u);
  EXPECT_TRUE(fs::is_directory(f.tokenFile()));
}

// A link in the token file's place whose target is missing (a secret's volume not mounted yet) is
// not a token file that is not there: the start stops, and the link stays.
TEST(StateFolderTest, ATokenLinkToNothingStopsTheStartWithoutRegistering) {
  stateFixture f;
  fs::create_directories(f.stateDir());
  fs::create_symlink(f.d + "/not-mounted/agent.token", f.tokenFile());
  auto agent = f.start();
  ASSERT_TRUE(agent);
  EXPECT_EQ(waitExit(*agent, 30s), 1) << logText(*agent);
  EXPECT_NE(logText(*agent).find("saved agent token cannot be read: open " + f.tokenFile() +
                                 ": no such file or directory"),
            std::string::npos)
      << logText(*agent);
  EXPECT_EQ(countPath(*f.plane, "/api/agents/register"), 0u);
  EXPECT_TRUE(fs::is_symlink(f.tokenFile()));
}

// The token is written whole or not at all: a write cut short (here by a file-size limit that lets
// only the first bytes through) leaves no truncated token, so the next start registers again
// instead of presenting a broken token for ever.
TEST(StateFolderTest, ATokenWriteCutShortLeavesNoTruncatedToken) {
  stateFixture f;
  std::vector<std::string> limited = {"--fsize=10", "--", FERROLUX_AGENT_BIN};
  for (const auto& a : f.args()) limited.push_back(a);
  auto cut = startProgram("/usr/bin/prlimit", limited, minimalEnvironment(f.d));
  ASSERT_TRUE(cut);
  auto code = waitExit(*cut, 30s);
  ASSERT_TRUE(code.has_value()) << logText(*cut);
  EXPECT_NE(*code, 0) << logText(*cut);
  EXPECT_EQ(countPath(*f.plane, "/api/agents/register"), 1u) << logText(*cut);
  const std::string token = agentToken(*f.plane);
  if (fs::exists(f.tokenFile())) {
    EXPECT_EQ(readAll(f.tokenFile()), token);
  }

  auto again = f.start();
  ASSERT_TRUE(again);
  ASSERT_TRUE(waitForRequest(
      *f.plane, [](const recordedRequest& r) { return r.path == "/api/agents/jobs/claim" && r.replyStatus == 204; },
      30s))
      << logText(*again);
  EXPECT_EQ(readAll(f.tokenFile()), token);
  EXPECT_EQ(modeOf(f.tokenFile()), 0600u);
  EXPECT_FALSE(fs::exists(f.tokenFile() + ".tmp"));
}

// Who else can reach the state directory: folders that another user could change are refused with the
// fix; a token file that others could read is made owner-only and the repair logged.
TEST(StateFolderTest, AStateDirectoryOthersCanReachIsRefusedOrRepaired) {
  struct tc {
    std::string name;
    std::string path;  // relative to the state directory; "" for itself
    unsigned mode;
    std::string want;  // in the agent log
    bool starts;
  };
  const tc cases[] = {
      {"world-writable state directory", "", 0777,
       "state directory %s can be changed by other users (mode 0777): "
       "make it owner-only (chmod 700 %s)",
       false},
      {"group-writable state directory", "", 0770,
       "state directory %s can be changed by other users (mode 0770): "
       "make it owner-only (chmod 700 %s)",
       false},
      {"world-writable cache", "cache", 0757,
       "cache folder %s can be changed by other users (mode 0757): make it "
       "owner-only (chmod 700 %s)",
       false},
      {"world-writable work folder", "work", 0733,
       "work folder %s can be changed by other users (mode 0733): make "
       "it owner-only (chmod 700 %s)",
       false},
      {"token readable by others", "agent.token", 0644,
       "agent token file %s was open to other users (mode 0644): "
       "made owner-only",
       true},
      {"readable state directory", "", 0755, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stateFixture f;
    fs::create_directories(f.stateDir() + "/cache");
    fs::create_directories(f.stateDir() + "/work");
    std::ofstream(f.tokenFile()) << agentToken(*f.plane);
    const std::string target = c.path.empty() ? f.stateDir() : f.stateDir() + "/" + c.path;
    ASSERT_EQ(::chmod(f.stateDir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    std::string want = c.want;
    // The path quoted, then as the shell takes it.
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, quote(target));
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, target);
    auto agent = f.start();
    ASSERT_TRUE(agent);
    if (c.starts) {
      ASSERT_TRUE(waitForLogLine(*agent, "online as", 30s)) << logText(*agent);
      if (!want.empty()) {
        EXPECT_NE(logText(*agent).find(want + "\n"), std::string::npos) << logText(*agent);
      }
      EXPECT_EQ(modeOf(f.tokenFile()), 0600u);
      continue;
    }
    EXPECT_EQ(waitExit(*agent, 30s), 1) << logText(*agent);
    EXPECT_NE(logText(*agent).find(want + "\n"), std::string::npos) << logText(*agent);
    EXPECT_TRUE(requests(*f.plane).empty());
    EXPECT_EQ(modeOf(target), c.mode);
  }
}

// A state directory that belongs to another user is refused, whatever its mode.
TEST(StateFolderTest, AStateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  stateFixture f;
  fs::create_directories(f.stateDir());
  ASSERT_EQ(::chmod(f.stateDir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(f.stateDir().c_str(), 65534, 65534), 0);
  auto agent = f.start();
  ASSERT_TRUE(agent);
  EXPECT_EQ(waitExit(*agent, 30s), 1) << logText(*agent);
  EXPECT_NE(logText(*agent).find("state directory " + quote(f.stateDir()) +
                                 " is owned by uid 65534, not by the agent's "
                                 "user: hand it over (chown root " +
                                 f.stateDir() + ")\n"),
            std::string::npos)
      << logText(*agent);
  EXPECT_TRUE(requests(*f.plane).empty());
}

}  // namespace
}  // namespace fx::test
