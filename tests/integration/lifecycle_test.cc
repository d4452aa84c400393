// The agent's start-up, registration, heartbeat and claim loop, run as the real binary against the
// local control plane on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/short_waits.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;

// Holds what a test needs to start an agent: a temporary folder, a running control plane and a
// base environment. The tests build the command line with args(), start the agent themselves, then
// read back through sent() what the plane received. Members are destroyed in reverse order, so the
// plane handle goes before the folder does.
struct agentFixture {
  tempDir dir;
  devPlaneHandle plane;
  std::vector<std::string> env;

  explicit agentFixture(devPlaneOptions opts = {}) {
    // A caller that sets its own registration token keeps it; otherwise the plane expects "reg-1",
    // the value the tests pass on the command line.
    if (opts.registrationToken.empty()) opts.registrationToken = "reg-1";
    plane = startDevPlane(std::move(opts));
    env = minimalEnvironment(dir.str());
  }
  std::string stateDir() const { return dir.str() + "/state"; }
  // The extra arguments come last, so a flag given twice appears after its default. Tests rely on
  // the later one winning: args({"-executor", "docker"}) still contains "-executor shell" earlier
  // on. The label text has stray blanks and empty entries on purpose, so that the registration
  // test can see them cleaned up.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-url",  baseUrl(*plane), "-state-dir", stateDir(), "-executor",
                                  "shell", "-name",         "agent-1",    "-labels",  " linux, x ,,"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Filters the plane's record by exact path and keeps its order. The result is empty when nothing
  // matches, so a caller must wait for a request or check for one before it reads element 0.
  // Unlike waitForPath, this also returns requests that are not yet marked as handled.
  std::vector<recordedRequest> sent(std::string_view path) const {
    std::vector<recordedRequest> out;
    for (auto& r : requests(*plane)) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

// A file that cannot be opened reads as "", the same as an empty one.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits and keeps the permission bits: a regular file with st_mode
// 0100600 gives 0600. A path that cannot be examined gives 0, which matches none of the modes the
// tests expect.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls the plane's record every 20 ms until enough requests to the path have been handled, or
// returns false at the deadline. The count covers everything the plane has recorded, not just what
// arrives after the call, so a count of 4 means four requests in total.
bool waitForPath(devPlane& dp, std::string_view path, size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = 0;
    // The comparison adds 1 or 0. A request that has arrived but is not yet handled does not
    // count.
    for (auto& r : requests(dp)) n += (r.path == path && r.handled);
    if (n >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(LifecycleTest, RegistersSavesTheTokenAndGoesOnline) {
  agentFixture f;
  auto agent = startAgent(f.args({"-registration-token", "reg-1"}), f.env);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForLogLine(*agent, "online as", 10s)) << logText(*agent);
  // The first claim and the first heartbeat are awaited separately, since the checks below read
  // element 0 of both lists.
  ASSERT_TRUE(waitForPath(*f.plane, "/api/agents/jobs/claim", 1, 10s));
  ASSERT_TRUE(waitForPath(*f.plane, "/api/agents/heartbeat", 1, 10s));

  auto reg = f.sent("/api/agents/register");
  ASSERT_EQ(reg.size(), 1u);
  // The body is compared as text, so key order and spacing count. The labels " linux, x ,," must
  // arrive trimmed and without the empty entries.
  EXPECT_EQ(reg[0].body, R"({"labels":["linux","x"],"name":"agent-1","os":"linux/amd64","registrationToken":"reg-1"})");
  // No agent token exists yet at registration, so this request must carry no Authorization header.
  EXPECT_FALSE(findHeader(reg[0], "Authorization"));
  EXPECT_EQ(findHeader(reg[0], "User-Agent").value_or(""), "ferrolux-agent/" FERROLUX_VERSION);

  const std::string token = agentToken(*f.plane);
  // The file holds exactly the token, without a line end.
  EXPECT_EQ(readAll(f.stateDir() + "/agent.token"), token);
  // The token file is for its owner alone, and so is the folder around it.
  EXPECT_EQ(modeOf(f.stateDir() + "/agent.token"), 0600u);
  EXPECT_EQ(modeOf(f.stateDir()), 0700u);
  for (auto path : {"/api/agents/heartbeat", "/api/agents/jobs/claim"}) {
    auto r = f.sent(path);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(findHeader(r[0], "Authorization").value_or(""), "Bearer " + token);
  }
  EXPECT_EQ(f.sent("/api/agents/heartbeat")[0].body, R"({"cpuPercent":0,"ramPercent":0})");
  EXPECT_EQ(f.sent("/api/agents/jobs/claim")[0].body, "{}");

  std::string log = logText(*agent);
  EXPECT_NE(log.find("WARNING: shell executor runs pipeline steps directly on this host with the agent's privileges. "
                     "Use only on dedicated build machines.\n"),
            std::string::npos);
  EXPECT_NE(log.find("registered; agent token saved to " + f.stateDir() +
                     "/agent.token (registration token no longer needed)"),
            std::string::npos);
  // The online line shows the label text as it was typed, while the registration body above has
  // the split and trimmed list.
  EXPECT_NE(log.find("Ferrolux agent " FERROLUX_VERSION
                     " (linux) online as \"agent-1\", executor=shell, labels=\" linux, x ,,\""),
            std::string::npos)
      << log;
  // Every line of the agent log carries the local date and time.
  std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S)");
  // Walks the log line by line. A last piece without a line end is still checked before the loop
  // stops, and an empty line would fail, because the pattern wants text after the time.
  for (std::string_view rest = log; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string l(rest.substr(0, nl));
    EXPECT_TRUE(std::regex_search(l, stamped)) << l;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The secret registration token never reaches the agent log.
  EXPECT_EQ(log.find("reg-1"), std::string::npos);
}

TEST(LifecycleTest, ASavedTokenIsUsedAndTheRegistrationTokenIgnored) {
  devPlaneOptions opts;
  // The plane is set to the token that the file below holds, so the agent's claim can be accepted
  // without any registration.
  opts.agentToken = "saved-token";
  agentFixture f(opts);
  std::filesystem::create_directories(f.stateDir());
  // The file must exist before the agent starts. It ends in CR LF, and the header expected below
  // shows that the line end is not sent as part of the token.
  std::ofstream(f.stateDir() + "/agent.token") << "saved-token\r\n";
  auto agent = startAgent(f.args({"-registration-token", "reg-1"}), f.env);
  ASSERT_TRUE(waitForPath(*f.plane, "/api/agents/jobs/claim", 1, 10s)) << logText(*agent);
  EXPECT_TRUE(f.sent("/api/agents/register").empty());
  EXPECT_EQ(findHeader(f.sent("/api/agents/jobs/claim")[0], "Authorization").value_or(""), "Bearer saved-token");
}

TEST(LifecycleTest, FatalStopsAtStartUp) {
  // One start that must fail: extra goes after the default arguments, setup changes the plane
  // before the agent starts, and want is a piece of text the agent log must contain.
  struct tc {
    std::string name;
    std::vector<std::string> extra;
    std::string tokenFile;  // written when not empty
    std::function<void(devPlane&)> setup;
    std::string want;
  };
  // In the "no token" case the saved file holds only white space, which must count as no token at
  // all. In "register fails" the token is right, so the error can come only from the plane's
  // reply.
  std::vector<tc> cases = {
      {"insecure URL",
       {"-url", "http://example.com:4100"},
       "",
       nullptr,
       "refusing insecure control plane URL \"http://example.com:4100\": use https://"},
      {"no token",
       {},
       " \n\t",
       nullptr,
       "no saved agent token: pass -registration-token (or FERROLUX_REGISTRATION_TOKEN) on first run"},
      {"register refused", {"-registration-token", "wrong"}, "", nullptr, "register: POST /api/agents/register: 401 "},
      {"register fails",
       {"-registration-token", "reg-1"},
       "",
       [](devPlane& dp) {
         // Answers every path with 500, so the registration fails whatever the request contains.
         setOverride(dp, [](const recordedRequest&) { return devReply{500, "", "", {}, 0, false, false}; });
       },
       "register: POST /api/agents/register: 500 "},
      {"bad executor", {"-executor", "Docker"}, "", nullptr, "-executor must be docker or shell"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder and plane, so a state directory or a request from one case
    // cannot show up in the next.
    agentFixture f;
    if (c.setup) c.setup(*f.plane);
    if (!c.tokenFile.empty()) {
      std::filesystem::create_directories(f.stateDir());
      std::ofstream(f.stateDir() + "/agent.token") << c.tokenFile;
    }
    auto agent = startAgent(f.args(c.extra), f.env);
    ASSERT_TRUE(agent);
    // Fatal errors at start-up end with status 1; the option parser's errors, tested further down,
    // end with 2.
    EXPECT_EQ(waitExit(*agent, 10s), 1) << c.name;
    EXPECT_NE(logText(*agent).find(c.want), std::string::npos) << c.name << ": " << logText(*agent);
    // A failed start must not create the state directory. The check is left out where the test
    // itself made the directory for the token file.
    if (c.tokenFile.empty()) {
      EXPECT_FALSE(std::filesystem::exists(f.stateDir())) << c.name;
    }
    EXPECT_TRUE(f.sent("/api/agents/heartbeat").empty()) << c.name;
  }
}

TEST(LifecycleTest, UnreachableControlPlaneAtFirstStart) {
  agentFixture f;
  // The address has to be read while the plane still exists. Once the handle is reset, f.args()
  // cannot be used either, because it asks the plane for its address, so the arguments are written
  // out below.
  std::string url = baseUrl(*f.plane);
  f.plane.reset();
  auto agent = startAgent({"-url", url, "-state-dir", f.stateDir(), "-executor", "shell", "-registration-token", "r"},
                          f.env);
  EXPECT_EQ(waitExit(*agent, 40s), 1);
  EXPECT_NE(logText(*agent).find("register: "), std::string::npos) << logText(*agent);
}

TEST(LifecycleTest, OptionParserExits) {
  tempDir dir;
  auto env = minimalEnvironment(dir.str());
  auto help = startAgent({"-h"}, env);
  EXPECT_EQ(waitExit(*help, 10s), 0);
  EXPECT_NE(logText(*help).find("Usage of "), std::string::npos);
  auto bad = startAgent({"-nope", "x"}, env);
  EXPECT_EQ(waitExit(*bad, 10s), 2);
  // rfind with position 0 looks only at the start of the text, so this demands that the output
  // begins with the message, with no time stamp or other line before it.
  EXPECT_EQ(logText(*bad).rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << logText(*bad);
  auto missing = startAgent({"-url"}, env);
  EXPECT_EQ(waitExit(*missing, 10s), 2);
  // A step time-out that every step would fail at once.
  for (std::string bad : {"0", "-5m"}) {
    auto agent = startAgent({"-step-timeout", bad, "-executor", "shell"}, env);
    EXPECT_EQ(waitExit(*agent, 10s), 2) << bad;
    EXPECT_EQ(logText(*agent).rfind("invalid value \"" + bad + "\" for flag -step-timeout: must be positive\nUsage of ",
                                    0),
              0u)
        << logText(*agent);
    EXPECT_NE(logText(*agent).find("  -step-timeout duration\n"), std::string::npos) << logText(*agent);
  }
  // Nothing was written: no state directory under the home directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path) / ".ferrolux-agent"));
}

// A stand-in docker client that records each call and exits with the status given in its folder.
// As an engine on the agent's own host would, it serves `docker cp` out of a container's bind mount
// from the mount's source folder.
std::string fakeDocker(const tempDir& dir, int status) {
  std::string bin = dir.str() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string d = dir.str();
  // The script appends its arguments to docker.calls, then acts on the first one. For create it
  // takes the bind mount argument, strips "type=bind,source=", cuts at the first comma and saves
  // the folder in docker.mount. For cp it strips everything up to ":/probe/", so
  // "name:/probe/.mount-probe-1" is read as ".mount-probe-1" inside the saved folder and copied to
  // the third argument. Other calls are only recorded. All end with the given status, except that
  // a failed copy gives 1.
  std::ofstream(bin + "/docker") << "#!/bin/sh\necho \"$@\" >> " << d << "/docker.calls\n"
                                 << "case \"$1\" in\n"
                                 << "create) for a; do case \"$a\" in type=bind,source=*) s=${a#type=bind,source=}; "
                                    "echo \"${s%%,*}\" > "
                                 << d << "/docker.mount;; esac; done;;\n"
                                 << "cp) cp \"$(cat " << d << "/docker.mount)/${2##*:/probe/}\" \"$3\" || exit 1;;\n"
                                 << "esac\nexit " << status << "\n";
  // The agent finds and runs the script through PATH, so it needs the execute bit.
  std::filesystem::permissions(bin + "/docker", std::filesystem::perms::owner_all);
  return bin;
}

TEST(LifecycleTest, DockerProbe) {
  {
    agentFixture f;
    std::string bin = fakeDocker(f.dir, 0);
    setEnv(f.env, "PATH", bin + ":/usr/bin:/bin");
    auto args = f.args({"-executor", "docker", "-registration-token", "reg-1"});
    auto agent = startAgent(args, f.env);
    ASSERT_TRUE(waitForLogLine(*agent, "online as", 10s)) << logText(*agent);
    // The engine probe, then the check that the engine sees the work folder at the agent's path: an
    // empty image, a container never started with the folder bound read-only, the marker copied out
    // of it, and both removed again.
    const std::string work = f.dir.str() + "/state/work";
    // The group captures the 32 hex digits once, and every \1 below must repeat them, so all names
    // in one check share the same id.
    const std::string id = "([0-9a-f]{32})";
    const std::regex calls(
        "version --format \\{\\{\\.Server\\.Version\\}\\}\n"
        "import " +
        work + "/\\.mount-probe-" + id +
        "\\.tar ferrolux-mount-probe:\\1\n"
        "create --name ferrolux-mount-probe-\\1 --network none --mount type=bind,source=" +
        work +
        ",target=/probe,readonly ferrolux-mount-probe:\\1 probe\n"
        "cp ferrolux-mount-probe-\\1:/probe/\\.mount-probe-\\1 " +
        work +
        "/\\.mount-probe-\\1\\.seen\n"
        "rm -f ferrolux-mount-probe-\\1\n"
        "rmi -f ferrolux-mount-probe:\\1\n");
    // regex_match must cover the whole file, so an extra call, a missing one or a different order
    // fails the test.
    EXPECT_TRUE(std::regex_match(readAll(f.dir.str() + "/docker.calls"), calls))
        << readAll(f.dir.str() + "/docker.calls");
    // Nothing of the check is left in the work folder.
    EXPECT_TRUE(std::filesystem::is_empty(work));
  }
  {
    agentFixture f;
    std::string bin = fakeDocker(f.dir, 3);
    setEnv(f.env, "PATH", bin + ":/usr/bin:/bin");
    auto agent = startAgent(f.args({"-executor", "docker", "-registration-token", "reg-1"}), f.env);
    // The script gives 3 for every call, so the first one, the version query, already ends the
    // agent, and its status appears in the message.
    EXPECT_EQ(waitExit(*agent, 10s), 1);
    EXPECT_NE(logText(*agent).find("docker executor selected but the Docker engine is not reachable: exit status 3"),
              std::string::npos);
  }
  {
    agentFixture f;
    // This folder is never created, so the search through PATH finds no docker at all.
    setEnv(f.env, "PATH", f.dir.str() + "/empty");
    auto agent = startAgent(f.args({"-executor", "docker", "-registration-token", "reg-1"}), f.env);
    EXPECT_EQ(waitExit(*agent, 10s), 1);
    EXPECT_NE(logText(*agent).find("docker executor selected but the Docker engine is not reachable: exec: \"docker\": "
                                   "executable file not found in $PATH"),
              std::string::npos)
        << logText(*agent);
  }
  {
    // A client that takes its time and then fails: the agent log says the agent is waiting, and the
    // fatal message carries the client's own first line (stdout gives a blank line first, as docker's
    // does).
    agentFixture f;
    std::string bin = f.dir.str() + "/slow-bin";
    std::filesystem::create_directories(bin);
    // After a blank line on stdout and 6 seconds of silence, the script writes two lines to
    // stderr. The message expected below ends right after the first, so "second" must not be
    // joined to it.
    std::ofstream(bin + "/docker") << "#!/bin/sh\necho\nsleep 6\necho 'permission denied while trying to connect to "
                                      "the Docker daemon socket at unix:///var/run/docker.sock' >&2\necho second >&2\n"
                                      "exit 1\n";
    std::filesystem::permissions(bin + "/docker", std::filesystem::perms::owner_all);
    setEnv(f.env, "PATH", bin + ":/usr/bin:/bin");
    auto agent = startAgent(f.args({"-executor", "docker", "-registration-token", "reg-1"}), f.env);
    EXPECT_EQ(waitExit(*agent, 30s), 1);
    const std::string log = logText(*agent);
    EXPECT_NE(log.find("waiting for the Docker engine to answer (docker version, at most 1m0s)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("docker executor selected but the Docker engine is not reachable: exit status 1: permission "
                       "denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock\n"),
              std::string::npos)
        << log;
    // The engine is probed before the state directory is made, so a failed probe leaves none
    // behind.
    EXPECT_FALSE(std::filesystem::exists(f.stateDir()));
  }
  {
    // The shell executor never starts docker.
    agentFixture f;
    std::string bin = fakeDocker(f.dir, 0);
    setEnv(f.env, "PATH", bin + ":/usr/bin:/bin");
    auto agent = startAgent(f.args({"-registration-token", "reg-1"}), f.env);
    ASSERT_TRUE(waitForLogLine(*agent, "online as", 10s));
    EXPECT_FALSE(std::filesystem::exists(f.dir.str() + "/docker.calls"));
  }
}

TEST(LifecycleTest, ClaimPausesAndFailures) {
  agentFixture f;
  std::atomic<int> claims{0};
  // Claims: 500, then 200 with an empty body, then 204 for good.
  setOverride(*f.plane, [&](const recordedRequest& r) -> std::optional<devReply> {
    // Returning no value leaves other paths to the plane's normal replies, so registration and
    // heartbeats work as usual.
    if (r.path != "/api/agents/jobs/claim") return std::nullopt;
    int n = claims++;
    if (n == 0) return devReply{500, "", "", {}, 0, false, false};
    if (n == 1) return devReply{200, "", "", {}, 0, false, false};
    return devReply{204, "", "", {}, 0, false, false};
  });
  // The pauses shortened by less than elsewhere, so that the 3 s after a claim without a job stay
  // well apart from the 10 s after a failed one on a loaded machine.
  const int divisor = 10;
  auto agent = startAgent(f.args({"-registration-token", "reg-1"}), withShortWaits(f.env, divisor));
  // Four claims give the three gaps measured below: after the 500, after the empty 200 and after
  // the first 204.
  ASSERT_TRUE(waitForPath(*f.plane, "/api/agents/jobs/claim", 4, 40s)) << logText(*agent);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& r : f.sent("/api/agents/jobs/claim")) at.push_back(r.arrival);
  auto gap = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count(); };
  // The lower bounds sit a little under the nominal pauses, 9500 ms for 10 s and 2800 ms for 3 s.
  // The upper bound of 9000 ms on the last gap is below the 9500 ms floor of a failed claim, so
  // one pause cannot pass for the other.
  EXPECT_GE(gap(0), shortened(9500, divisor));  // after a failed claim: 10 s
  EXPECT_GE(gap(1), shortened(9500, divisor));  // an empty body is a failed claim too
  EXPECT_GE(gap(2), shortened(2800, divisor));  // after 204: 3 s
  EXPECT_LT(gap(2), shortened(9000, divisor));
  std::string log = logText(*agent);
  EXPECT_NE(log.find("claim: POST /api/agents/jobs/claim: 500 \n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') >= 3, true);
}

TEST(LifecycleTest, RegisterReplyWithoutTokenLeavesRequestsUnauthenticated) {
  devPlaneOptions opts;
  // Claims will come without a token, so the plane must not insist on one.
  opts.requireAuth = false;
  agentFixture f(opts);
  setOverride(*f.plane, [](const recordedRequest& r) -> std::optional<devReply> {
    // The reply is a success in valid JSON but has no token in it. The agent must still carry on
    // to claim jobs.
    if (r.path == "/api/agents/register") return devReply{200, "{}", "application/json", {}, 0, false, false};
    return std::nullopt;
  });
  auto agent = startAgent(f.args({"-registration-token", "reg-1"}), f.env);
  ASSERT_TRUE(waitForPath(*f.plane, "/api/agents/jobs/claim", 1, 10s)) << logText(*agent);
  EXPECT_EQ(readAll(f.stateDir() + "/agent.token"), "");
  EXPECT_FALSE(findHeader(f.sent("/api/agents/jobs/claim")[0], "Authorization"));
}

// A registration token from the environment is not handed on: a step that prints its environment
// shows neither the variable nor the value.
TEST(LifecycleTest, TheRegistrationTokenReachesNoStep) {
  agentFixture f;
  // The job is queued before the agent starts, and its only step prints the environment it was
  // given.
  addJob(*f.plane, claimJson(shellJob("env-1", {{"env", "env"}}, makeOriginRepo(f.dir.str()))));
  std::vector<std::string> env = f.env;
  setEnv(env, "FERROLUX_REGISTRATION_TOKEN", "reg-1");
  // No -registration-token is passed here, so the variable is the agent's only source for it.
  auto agent = startAgent(f.args(), env);
  ASSERT_TRUE(waitForCompletion(*f.plane, "env-1", 60s)) << logText(*agent);
  const std::string log = logText(*f.plane, "env-1");
  // Finding FERROLUX=true proves that the step's environment did reach the log; without it the two
  // checks for absence would also pass on an empty log.
  EXPECT_NE(log.find("FERROLUX=true"), std::string::npos) << log;
  EXPECT_EQ(log.find("FERROLUX_REGISTRATION_TOKEN"), std::string::npos) << log;
  EXPECT_EQ(log.find("reg-1"), std::string::npos) << log;
  killChild(*agent);
}

}  // namespace
}  // namespace fx::test
