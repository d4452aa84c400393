// The registration token of a running agent, where other processes look for it: its command line and
// environment in /proc, and the process's memory. Given as "-registration-token X", as
// "-registration-token=X" or in FERROLUX_REGISTRATION_TOKEN, it is used for the registration and then
// shows nowhere; and the agent's /proc entries are closed to processes of its own user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readProc(int pid, const std::string& what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The account the agent runs as: nobody when the tests run as root, so that "its own user" is not
// root, who may read anything; otherwise the test's own.
struct agentUser {
  bool asNobody = ::geteuid() == 0;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  agentUser() {
    if (!asNobody) return;
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
      asNobody = false;
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  std::unique_ptr<childProcess> start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                      const std::string& dir) const {
    if (!asNobody) return startAgent(args, env, dir);
    std::vector<std::string> wrapped = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                        "--clear-groups", "--", FERROLUX_AGENT_BIN};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return startProgram("/usr/bin/setpriv", wrapped, env, dir);
  }
  // Whether a process of the agent's user can read the file.
  bool canRead(const std::string& path) const {
    if (!asNobody) {
      std::ifstream in(path, std::ios::binary);
      return static_cast<bool>(in) && in.peek() != EOF;
    }
    const std::string cmd = "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                            " --clear-groups -- /bin/cat '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
};

TEST(TokenExposureTest, TheRegistrationTokenShowsNowhereOnceReadAndProcIsClosed) {
  const agentUser user;
  struct row {
    std::string name;
    std::vector<std::string> args;  // after the common ones
    std::string envToken;           // FERROLUX_REGISTRATION_TOKEN, when set
    std::string token;
  };
  const std::vector<row> table = {
      {"option and value", {"-registration-token", "REG-argv-5f1c9a"}, "", "REG-argv-5f1c9a"},
      {"option=value", {"-registration-token=REG-equals-77e2b0"}, "", "REG-equals-77e2b0"},
      {"environment", {}, "REG-env-c0ffee42", "REG-env-c0ffee42"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    tempDir dir;
    if (user.asNobody) {
      ASSERT_EQ(::chown(dir.path.c_str(), user.uid, user.gid), 0);
    }
    devPlaneOptions opts;
    opts.registrationToken = r.token;
    devPlaneHandle plane = startDevPlane(std::move(opts));
    ASSERT_TRUE(plane);
    std::vector<std::string> args = {"-url", baseUrl(*plane), "-state-dir", dir.str() + "/state", "-executor", "shell"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::vector<std::string> env = minimalEnvironment(dir.str());
    if (!r.envToken.empty()) setEnv(env, "FERROLUX_REGISTRATION_TOKEN", r.envToken);
    auto agent = user.start(args, env, dir.str());
    ASSERT_TRUE(agent);
    // Registered with it: the token was read and used.
    ASSERT_TRUE(waitForLogLine(*agent, "online as", 60s)) << logText(*agent);

    const std::string cmdline = readProc(agent->pid, "cmdline");
    const std::string environ = readProc(agent->pid, "environ");
    ASSERT_NE(cmdline.find("-state-dir"), std::string::npos) << "the command line could not be read";
    EXPECT_EQ(cmdline.find(r.token), std::string::npos) << cmdline;
    EXPECT_EQ(environ.find(r.token), std::string::npos) << environ;
    // The memory of a process of the same user is closed to it: /proc/<pid> belongs to root.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent->pid) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(user.uid, 0u);
    EXPECT_FALSE(user.canRead("/proc/" + std::to_string(agent->pid) + "/environ"));
    EXPECT_FALSE(user.canRead("/proc/" + std::to_string(agent->pid) + "/mem"));
    // The agent's own work goes on: it claims.
    ASSERT_TRUE(waitForRequest(
        *plane, [](const recordedRequest& q) { return q.path == "/api/agents/jobs/claim"; }, 30s));
  }
}

}  // namespace
}  // namespace fx::test
