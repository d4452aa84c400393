// The Windows agent (ferrolux-agent.exe) run whole under wine against the local control plane on
// loopback, with recording stand-ins for powershell, git, docker and ssh first on its PATH
// (support/wine_agent.h). Wine's own powershell.exe is a stub that succeeds without running
// anything, so every case checks what ran: the stand-ins' records, the build log's lines, the
// artifact's bytes, the files left in the state directory; never only that a job passed.
//
// Skipped unless scripts/ci-windows.sh (or a developer) points the tests at a Windows build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <unistd.h>

#include "devplane/devplane.h"
#include "job/checkout.h"
#include "platform/net/http.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/job_fixtures.h"
#include "support/temp_dir.h"
#include "support/wine_agent.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

#define SKIP_UNLESS_WINDOWS_AGENT() \
  if (!windowsAgentAvailable()) GTEST_SKIP() << "no Windows agent to run (scripts/ci-windows.sh)"

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One control plane, one Windows agent with a saved token, and a stand-ins folder of its own.
struct winRig {
  tempDir dir;
  devPlaneHandle plane;
  std::string bin;
  std::unique_ptr<childProcess> agent;

  explicit winRig(std::vector<json> jobs = {}, std::map<std::string, int> cancelAfter = {}) {
    devPlaneOptions opts;
    opts.agentToken = "agent-token";
    opts.jobs = std::move(jobs);
    opts.cancelAfterChunks = std::move(cancelAfter);
    plane = startDevPlane(std::move(opts));
    bin = installStandins(dir.str());
  }
  std::string stateDir() const { return dir.str() + "/state"; }
  // The prepared tree the git stand-in "clones".
  void repoFile(const std::string& rel, const std::string& bytes) const { writeFile(bin + "/repo/" + rel, bytes); }
  bool start(std::vector<std::string> extra = {}, std::vector<std::string> moreEnv = {}) {
    if (!plane) return false;
    writeFile(stateDir() + "/agent.token", "agent-token");
    std::vector<std::string> args = {"-url",      baseUrl(*plane), "-state-dir", windowsPath(stateDir()),
                                     "-executor", "shell",         "-name",      "win-agent"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = wineEnvironment(bin);
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    agent = startWindowsAgent(args, env);
    return agent != nullptr;
  }
  std::vector<json> calls(const std::string& role) const { return standinCalls(bin, role); }
  bool wokeFiles() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin + "/calls", ec))
      if (e.path().extension() == ".woke") return true;
    return false;
  }
};

json makeJob(const std::string& id, std::vector<std::pair<std::string, std::string>> steps) {
  json s = json::array();
  for (auto& [name, run] : steps) s.push_back({{"name", name}, {"run", run}});
  return json{{"buildId", id},
              {"buildNumber", 7},
              {"pipelineId", "pipe-" + id},
              {"pipelineName", "win"},
              {"repoUrl", "https://git.example.test/org/app.git"},
              {"branch", "main"},
              {"steps", s}};
}

// Every record of a job's programs names a stand-in: nothing of wine's own ran in its place.
void expectStandIn(const json& call, const winRig& r, const std::string& role) {
  ASSERT_TRUE(call.is_object()) << role;
  EXPECT_EQ(call["program"], windowsPath(r.bin) + "\\" + role + ".exe") << call.dump();
  EXPECT_EQ(call["argv"][0], role) << call.dump();
}

TEST(WindowsAgentTest, HelpPrintsTheUsageListing) {
  SKIP_UNLESS_WINDOWS_AGENT();
  tempDir dir;
  std::string bin = installStandins(dir.str());
  auto env = wineEnvironment(bin);
  env.push_back("FERROLUX_AGENT_NAME=build-01");
  env.push_back("FERROLUX_STATE_DIR=D:\\agent state");
  auto help = startWindowsAgent({"-h"}, env);
  ASSERT_TRUE(help);
  EXPECT_EQ(waitExit(*help, 30s), 0);
  const std::string exe = windowsPath(std::getenv("FERROLUX_TEST_WINDOWS_AGENT"));
  EXPECT_EQ(logText(*help),
            "Usage of " + exe +
                ":\n"
                "  -cache-s3-bucket string\n    \tbucket of the shared build cache\n"
                "  -cache-s3-credentials-file string\n    \tcredentials file of the shared build cache (else "
                "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN)\n"
                "  -cache-s3-endpoint string\n    \tS3-compatible endpoint URL of the shared build cache (off when "
                "empty)\n"
                "  -cache-s3-prefix string\n    \tkey prefix of the shared build cache's objects\n"
                "  -cache-s3-region string\n    \tregion of the shared build cache's bucket (default \"us-east-1\")\n"
                "  -cpus string\n    \tdocker CPU limit per step (default \"2\")\n"
                "  -executor string\n    \tdocker (isolated, default) or shell (host) (default \"docker\")\n"
                "  -labels string\n    \tcomma-separated labels, e.g. linux,docker,gpu (default \"windows\")\n"
                "  -listen-metrics string\n"
                "    \tserve /metrics and /healthz on this host:port, e.g. 127.0.0.1:9252 (empty: off)\n"
                "  -memory string\n    \tdocker memory limit per step (default \"2g\")\n"
                "  -name string\n    \tagent name (default \"build-01\")\n"
                "  -once\n    \trun at most one job, then exit\n"
                "  -registration-token string\n    \tone-time registration token (first run only)\n"
                "  -registration-token-file string\n"
                "    \tfile holding the one-time registration token (first run only; -registration-token wins)\n"
                "  -state-dir string\n    \ttoken + workspace directory (default \"D:\\\\agent state\")\n"
                "  -step-timeout duration\n    \tmax duration per step (default 30m0s)\n"
                "  -url string\n    \tcontrol plane URL (default \"http://localhost:4100\")\n"
                "  -version\n    \tprint the version and exit\n");
}

TEST(WindowsAgentTest, RegistersIntoTheDefaultStateDirectoryUnderUserProfile) {
  SKIP_UNLESS_WINDOWS_AGENT();
  tempDir dir;
  devPlaneOptions opts;
  opts.registrationToken = "reg-1";
  devPlaneHandle plane = startDevPlane(opts);
  ASSERT_TRUE(plane);
  const std::string stateDir = wineUserProfile() + "/.ferrolux-agent";
  std::error_code ec;
  fs::remove_all(stateDir, ec);
  auto env = wineEnvironment(installStandins(dir.str()));
  auto agent = startWindowsAgent({"-url", baseUrl(*plane), "-executor", "shell", "-name", "win-1",
                                  "-registration-token", "reg-1"},
                                 env);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForLogLine(*agent, "online as", 30s)) << logText(*agent);
  ASSERT_TRUE(waitForRequest(
      *plane, [](const recordedRequest& r) { return r.path == "/api/agents/heartbeat"; }, 30s));
  ASSERT_TRUE(waitForRequest(
      *plane, [](const recordedRequest& r) { return r.path == "/api/agents/jobs/claim"; }, 30s));
  killChild(*agent);

  std::string reg;
  for (auto& r : requests(*plane))
    if (r.path == "/api/agents/register") reg = r.body;
  EXPECT_EQ(reg, R"({"labels":["windows"],"name":"win-1","os":"windows/amd64","registrationToken":"reg-1"})");
  EXPECT_EQ(readAll(stateDir + "/agent.token"), agentToken(*plane));
  std::string log = logText(*agent);
  EXPECT_NE(log.find("registered; agent token saved to C:\\users\\"), std::string::npos) << log;
  EXPECT_NE(log.find("\\.ferrolux-agent\\agent.token (registration token no longer needed)"), std::string::npos) << log;
  EXPECT_NE(log.find("Ferrolux agent " FERROLUX_VERSION
                     " (windows) online as \"win-1\", executor=shell, labels=\"windows\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  fs::remove_all(stateDir, ec);
}

// The metrics listener of the Windows build: /healthz and /metrics on loopback, a scrape after a
// job, and -version.
TEST(WindowsAgentTest, MetricsAndHealthOnLoopback) {
  SKIP_UNLESS_WINDOWS_AGENT();
  winRig r(std::vector<json>{makeJob("m1", {{"greet", "echo hello"}})});
  ASSERT_TRUE(r.plane);
  ASSERT_TRUE(r.start({"-listen-metrics", "127.0.0.1:0"}));
  const std::regex served("serving /metrics and /healthz on (127\\.0\\.0\\.1:[0-9]+)");
  ASSERT_TRUE(waitForLogMatch(*r.agent, served, 60s)) << logText(*r.agent);
  ASSERT_TRUE(waitForCompletion(*r.plane, "m1", 60s)) << logText(*r.agent);
  ASSERT_TRUE(waitForLogLine(*r.agent, "build #7 win finished: PASSED", 30s));
  std::smatch m;
  const std::string log = logText(*r.agent);
  ASSERT_TRUE(std::regex_search(log, m, served));
  httpRequest get;
  get.method = "GET";
  get.url = "http://" + m[1].str() + "/healthz";
  result<httpResponse> health = httpSend(get);
  EXPECT_EQ(health.value.status, 200) << test::textOf(health.err);
  EXPECT_EQ(health.value.body, "ok\n");
  get.url = "http://" + m[1].str() + "/metrics";
  result<httpResponse> scrape = httpSend(get);
  EXPECT_EQ(scrape.value.status, 200) << test::textOf(scrape.err);
  EXPECT_NE(scrape.value.body.find("\nferrolux_agent_build_info{version=\"" FERROLUX_VERSION
                                   "\",executor=\"shell\",os=\"windows\"} 1\n"),
            std::string::npos)
      << scrape.value.body;
  EXPECT_NE(scrape.value.body.find("\nferrolux_agent_jobs_total{outcome=\"PASSED\"} 1\n"), std::string::npos)
      << scrape.value.body;
  killChild(*r.agent);

  auto version = startWindowsAgent({"-version"}, wineEnvironment(r.bin));
  EXPECT_EQ(waitExit(*version, 60s), 0);
  EXPECT_EQ(outputText(*version), "ferrolux-agent " FERROLUX_VERSION " (windows/amd64)\r\n");
}

TEST(WindowsAgentTest, OptionsOutsideTheAnsiCodePageArriveIntact) {
  SKIP_UNLESS_WINDOWS_AGENT();
  winRig r;
  ASSERT_TRUE(r.plane);
  // A saved token in a state directory whose name Windows' ANSI code page cannot spell.
  const std::string stateDir = r.dir.str() + "/\xC3\xA9tat \xCE\xA9 state";
  writeFile(stateDir + "/agent.token", "agent-token");
  r.agent = startWindowsAgent({"-url", baseUrl(*r.plane), "-state-dir", windowsPath(stateDir), "-executor", "shell",
                               "-name", "agent-\xCE\xA9"},
                              wineEnvironment(r.bin));
  ASSERT_TRUE(r.agent);
  ASSERT_TRUE(waitForLogLine(*r.agent, "online as \"agent-\xCE\xA9\"", 30s)) << logText(*r.agent);
  ASSERT_TRUE(waitForRequest(
      *r.plane, [](const recordedRequest& q) { return q.path == "/api/agents/jobs/claim"; }, 30s));
  for (auto& q : requests(*r.plane)) {
    if (q.path == "/api/agents/jobs/claim") {
      EXPECT_EQ(findHeader(q, "Authorization").value_or(""), "Bearer agent-token");
    }
  }
}

// A state directory in LocalSystem's profile (where a LocalSystem service without -state-dir keeps
// it), which 32-bit programs see as another folder: the agent says so and names the advice.
TEST(WindowsAgentTest, AStateDirectoryInLocalSystemsProfileIsWarnedOf) {
  SKIP_UNLESS_WINDOWS_AGENT();
  winRig r;
  ASSERT_TRUE(r.plane);
  const std::string name = ".ferrolux-" + std::to_string(::getpid());
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_TRUE(prefix) << "the wine prefix is not known";
  const std::string profile = std::string(prefix) + "/drive_c/windows/system32/config/systemprofile";
  const std::string stateDir = profile + "/" + name;
  writeFile(stateDir + "/agent.token", "agent-token");
  r.agent = startWindowsAgent({"-url", baseUrl(*r.plane), "-state-dir",
                               "C:\\windows\\system32\\config\\systemprofile\\" + name, "-executor", "shell"},
                              wineEnvironment(r.bin));
  ASSERT_TRUE(r.agent);
  const bool online = waitForLogLine(*r.agent, "online as", 30s);
  killChild(*r.agent);
  std::error_code ec;
  fs::remove_all(stateDir, ec);
  ASSERT_TRUE(online) << logText(*r.agent);
  const std::string log = logText(*r.agent);
  EXPECT_NE(log.find("WARNING: the state directory C:\\windows\\system32\\config\\systemprofile\\" + name +
                     " is in LocalSystem's profile (C:\\windows\\System32\\config\\systemprofile), which 32-bit "
                     "programs see as another folder (WOW64 file system redirection): give the agent a state "
                     "directory of its own, -state-dir C:\\ProgramData\\Ferrolux (or FERROLUX_STATE_DIR)"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("WARNING: the state directory"), log.find("online as")) << log;
}

// The job cases, run side by side: one control plane, agent and stand-ins folder each.
struct jobCase {
  std::string name;
  json job;
  std::vector<std::string> extraArgs;
  std::vector<std::string> extraEnv;
  std::map<std::string, int> cancelAfterChunks;
  std::function<void(winRig&)> prepare;
  std::function<void(winRig&, const json& completion, const std::string& buildLog)> check;
};

std::vector<jobCase> jobCases() {
  std::vector<jobCase> cases;

  {  // Steps run through PowerShell with the arguments, working directory and environment they should.
    json j = makeJob("steps", {{"greet", "echo hello from the step"}, {"quoted", R"(echo "a b" c\d "" x\"y)"}});
    j["secrets"] = {{"API_KEY", "s3cr3t-value"}, {"build_mode", "from-the-job"}};
    j["steps"].push_back({{"name", "masked"}, {"run", "echo token s3cr3t-value"}});
    cases.push_back({"steps",
                     j,
                     {},
                     {"BUILD_MODE=from-the-agent"},
                     {},
                     nullptr,
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "PASSED") << c.dump();
                       auto ps = r.calls("powershell");
                       ASSERT_EQ(ps.size(), 3u) << log;
                       for (auto& call : ps) expectStandIn(call, r, "powershell");
                       // A machine's default execution policy (Restricted on Windows 10 and 11) lets no
                       // script run: the steps bypass it, unless a group policy says otherwise.
                       EXPECT_EQ(ps[0]["argv"],
                                 json::array({"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                              "Bypass", "-Command", "echo hello from the step"}));
                       // The script arrives as one argument, exactly, after the Windows quoting.
                       EXPECT_EQ(ps[1]["argv"][6], R"(echo "a b" c\d "" x\"y)") << ps[1].dump();
                       EXPECT_EQ(ps[0]["cwd"], windowsPath(r.stateDir()) + "\\work\\steps\\src");
                       EXPECT_EQ(recordedEnv(ps[0], "CI"), "true");
                       EXPECT_EQ(recordedEnv(ps[0], "FERROLUX"), "true");
                       EXPECT_EQ(recordedEnv(ps[0], "API_KEY"), "s3cr3t-value");
                       // Names compared without regard to letter case, the last occurrence wins.
                       int n = 0;
                       EXPECT_EQ(recordedEnv(ps[0], "BUILD_MODE", &n), "from-the-job");
                       EXPECT_EQ(n, 1) << ps[0]["env"].dump();
                       EXPECT_NE(log.find("\nhello from the step\n"), std::string::npos) << log;
                       EXPECT_NE(log.find("\ntoken ***\n"), std::string::npos) << log;
                       EXPECT_EQ(log.find("s3cr3t-value"), std::string::npos) << log;
                       EXPECT_EQ(log.find('\r'), std::string::npos) << log;
                     }});
  }
  {  // A failing step: its exit status ends the job.
    json j = makeJob("fails", {{"first", "echo before & exit 3"}, {"never", "echo never"}});
    cases.push_back({"fails", j, {}, {}, {}, nullptr, [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "FAILED");
                       EXPECT_EQ(c["error"], "step 1 (first) failed: exit status 3") << c.dump();
                       EXPECT_EQ(r.calls("powershell").size(), 1u);
                       EXPECT_NE(log.find("\nbefore"), std::string::npos) << log;
                     }});
  }
  {  // The time limit ends the step's whole tree (the job object): the sleeping grandchild never wakes.
    json j = makeJob("timeout", {{"sleepy", "docker sleep-here"}});
    cases.push_back({"timeout",
                     j,
                     {"-step-timeout", "5s"},
                     {},
                     {},
                     [](winRig& r) { writeFile(r.bin + "/docker.sleep", "10"); },
                     [](winRig& r, const json& c, const std::string&) {
                       EXPECT_EQ(c["status"], "FAILED");
                       EXPECT_EQ(c["error"], "step 1 (sleepy) failed: timed out after 5s") << c.dump();
                       ASSERT_EQ(r.calls("docker").size(), 1u) << "the grandchild did not start in time";
                       EXPECT_EQ(r.calls("docker")[0]["argv"][1], "sleep-here");
                       std::this_thread::sleep_for(11s);
                       EXPECT_FALSE(r.wokeFiles()) << "a child of the step outlived it";
                     }});
  }
  {  // Cancellation from the control plane, once the grandchild has spoken, ends the step's tree too.
    json j = makeJob("cancel", {{"chatty", "echo one & docker sleep-here"}});
    cases.push_back({"cancel",
                     j,
                     {},
                     {},
                     {},
                     [](winRig& r) {
                       writeFile(r.bin + "/docker.sleep", "10");
                       writeFile(r.bin + "/docker.out", "docker is sleeping\n");
                       setOverride(*r.plane, [](const recordedRequest& q) -> std::optional<devReply> {
                         if (q.path != "/api/agents/jobs/cancel/logs" ||
                             q.body.find("docker is sleeping") == std::string::npos)
                           return std::nullopt;
                         return devReply{200, R"({"cancel":true})", "application/json", {}, 0, false, false};
                       });
                     },
                     [](winRig& r, const json& c, const std::string&) {
                       EXPECT_EQ(c["status"], "CANCELLED") << c.dump();
                       EXPECT_EQ(r.calls("powershell").size(), 1u);
                       EXPECT_EQ(r.calls("docker").size(), 1u);
                       std::this_thread::sleep_for(11s);
                       EXPECT_FALSE(r.wokeFiles()) << "a child of the step outlived it";
                     }});
  }
  {  // Checkout through git with the job's credentials; an artifact's bytes; the cache's /node_modules.
    json j = makeJob("tree", {{"list", "dir /b"}});
    j["commitSha"] = "89abcdef0123456789abcdef0123456789abcdef";
    j["secrets"] = {{"GIT_TOKEN", "tok-123"}};
    j["artifactPaths"] = {"dist/*.bin"};
    j["cachePaths"] = {"/node_modules"};
    cases.push_back({"tree",
                     j,
                     {},
                     {},
                     {},
                     [](winRig& r) {
                       r.repoFile("README.md", "readme\n");
                       r.repoFile("dist/app.bin", std::string("MZ\0\x01\xff\r\n bytes", 12));
                       r.repoFile("node_modules/left-pad/index.js", "module.exports = 1;\n");
                       writeFile(r.bin + "/git.head", "89abcdef0123456789abcdef0123456789abcdef\n");
                     },
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "PASSED") << c.dump() << log;
                       EXPECT_EQ(c["commitSha"], "89abcdef0123456789abcdef0123456789abcdef");
                       auto git = r.calls("git");
                       ASSERT_GE(git.size(), 3u) << log;
                       for (auto& call : git) expectStandIn(call, r, "git");
                       const std::string src = windowsPath(r.stateDir()) + "\\work\\tree\\src";
                       EXPECT_EQ(git[0]["argv"], json::array({"git", "clone", "--depth", "50", "--branch", "main", "--",
                                                              "https://git.example.test/org/app.git", src}));
                       EXPECT_EQ(git[1]["argv"], json::array({"git", "-C", src, "checkout", "--detach",
                                                              "89abcdef0123456789abcdef0123456789abcdef"}));
                       EXPECT_EQ(recordedEnv(git[0], "GIT_TERMINAL_PROMPT"), "0");
                       // The token as a credential for the repository's origin alone.
                       EXPECT_EQ(recordedEnv(git[0], "GIT_CONFIG_KEY_0"), "credential.helper");
                       EXPECT_EQ(recordedEnv(git[0], "GIT_CONFIG_VALUE_0"), "");
                       EXPECT_EQ(recordedEnv(git[0], "GIT_CONFIG_KEY_1"), "credential.https://git.example.test.helper");
                       EXPECT_EQ(recordedEnv(git[0], "GIT_CONFIG_VALUE_1"), gitCredentialHelper);
                       EXPECT_EQ(recordedEnv(git[0], "FERROLUX_GIT_USERNAME"), "x-access-token");
                       EXPECT_EQ(recordedEnv(git[0], "FERROLUX_GIT_TOKEN"), "tok-123");
                       // Git for Windows past 259 characters, for every git command: a checkout's files lie
                       // deeper than that. After the token's credential settings where there are some.
                       for (const auto& call : git) {
                         const std::string n = recordedEnv(call, "GIT_CONFIG_COUNT");
                         ASSERT_TRUE(n == "1" || n == "3") << call.dump();
                         const std::string last = std::to_string(std::stoi(n) - 1);
                         EXPECT_EQ(recordedEnv(call, "GIT_CONFIG_KEY_" + last), "core.longpaths") << call.dump();
                         EXPECT_EQ(recordedEnv(call, "GIT_CONFIG_VALUE_" + last), "true") << call.dump();
                       }
                       EXPECT_EQ(recordedEnv(git[0], "GIT_CONFIG_COUNT"), "3");
                       EXPECT_EQ(recordedEnv(git[0], "GIT_TOKEN"), "");  // a secret reaches the steps, not git
                       EXPECT_NE(log.find("\nREADME.md\n"), std::string::npos)
                           << log;  // the step ran in the checked-out tree
                       auto arts = artifacts(*r.plane, "tree");
                       ASSERT_EQ(arts.size(), 1u) << log;
                       EXPECT_EQ(arts[0].name, "app.bin");
                       EXPECT_EQ(arts[0].bytes, std::string("MZ\0\x01\xff\r\n bytes", 12));
                       EXPECT_NE(log.find("[Cache] Saved /node_modules"), std::string::npos) << log;
                       EXPECT_EQ(readAll(r.stateDir() + "/cache/pipe-tree/node_modules/left-pad/index.js"),
                                 "module.exports = 1;\n");
                     }});
  }
  {  // The secret gate reads the checked-out tree with the Windows file reader.
    json j = makeJob("gate", {{"never", "echo never"}});
    j["secretGate"] = true;
    cases.push_back({"gate",
                     j,
                     {},
                     {},
                     {},
                     [](winRig& r) {
                       r.repoFile("config/settings.ini", "[aws]\r\nkey = AKIAABCDEFGHIJKLMNOP\r\n");
                       r.repoFile("node_modules/pkg/key.txt", "AKIAABCDEFGHIJKLMNOP\n");
                     },
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "FAILED");
                       EXPECT_EQ(c["error"], "Secret Leak Gate blocked build: 1 finding(s)") << c.dump();
                       ASSERT_TRUE(c["secretFindings"].is_array()) << c.dump();
                       EXPECT_EQ(c["secretFindings"][0]["file"], "config/settings.ini") << c.dump();
                       EXPECT_EQ(c["secretFindings"][0]["line"], 2);
                       EXPECT_TRUE(r.calls("powershell").empty());
                       EXPECT_NE(log.find("[Security Gate]"), std::string::npos) << log;
                     }});
  }
  {  // The docker executor: the probe and each step's docker run, as docker.exe receives them.
    json j = makeJob("docker", {{"build", "echo in a container"}});
    j["image"] = "mcr.example.test/build:1";
    j["secrets"] = {{"API_KEY", "k-1"}};
    cases.push_back({"docker",
                     j,
                     {"-executor", "docker", "-memory", "1g", "-cpus", "1.5"},
                     {},
                     {},
                     [](winRig& r) { writeFile(r.bin + "/docker.out", "container says hi\n"); },
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "PASSED") << c.dump() << log;
                       auto d = r.calls("docker");
                       ASSERT_GE(d.size(), 2u) << log;
                       for (auto& call : d) expectStandIn(call, r, "docker");
                       EXPECT_EQ(d[0]["argv"], json::array({"docker", "version", "--format", "{{.Server.Version}}"}));
                       json run = d[1]["argv"];
                       EXPECT_EQ(run[1], "run") << run.dump();
                       auto has = [&](const std::string& a) {
                         return std::find(run.begin(), run.end(), json(a)) != run.end();
                       };
                       EXPECT_TRUE(has(windowsPath(r.stateDir()) + "\\work\\docker\\src:/workspace")) << run.dump();
                       EXPECT_TRUE(has("1g") && has("1.5") && has("mcr.example.test/build:1")) << run.dump();
                       // The container's standard error joins its standard output inside it.
                       EXPECT_EQ(run.back(), "exec 2>&1; echo in a container") << run.dump();
                       EXPECT_TRUE(has("API_KEY")) << run.dump();
                       EXPECT_EQ(run.dump().find("k-1"), std::string::npos) << "a secret on the command line";
                       EXPECT_EQ(recordedEnv(d[1], "API_KEY"), "k-1");
                       EXPECT_TRUE(r.calls("powershell").empty());
                       EXPECT_NE(log.find("\ncontainer says hi\n"), std::string::npos) << log;
                     }});
  }
  {  // A step's two streams as one pipe, in the order written; a line over 1 MiB cut with a marker
     // (the docker stand-in, a program of the step's, prints the long lines); a script longer than a
     // Windows command line, run from a file of the work directory with its exit status.
    std::string alternating = "for /L %%i in (1,1,100) do (\r\necho out %%i\r\n>&2 echo err %%i\r\n)";
    std::string longScript = "echo long script in %CD% ci=%CI%\r\n";
    while (longScript.size() < 200 * 1024) longScript += "rem padding padding padding padding padding padding\r\n";
    longScript += "echo long script ends\r\nexit /b 7";
    json j = makeJob("output",
                     {{"alternate", alternating}, {"long lines", "docker print-long"}, {"long script", longScript}});
    cases.push_back({"output",
                     j,
                     {},
                     {},
                     {},
                     [](winRig& r) {
                       writeFile(r.bin + "/docker.out", std::string(1100000, 'a') + "\nafter one\n" +
                                                            std::string(3000000, 'b') + "\r\nafter two\n");
                     },
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "FAILED") << c.dump();
                       EXPECT_EQ(c["error"], "step 3 (long script) failed: exit status 7") << c.dump();
                       std::string want;
                       for (int i = 1; i <= 100; i++)
                         want += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
                       EXPECT_NE(log.find("\n" + want + "--- Step 1 done"), std::string::npos) << log.substr(0, 3000);
                       EXPECT_NE(log.find("\n" + std::string(1048575, 'a') +
                                          "\n[Ferrolux] line of 1100000 bytes cut at 1048575\nafter one\n" +
                                          std::string(1048575, 'b') +
                                          "\n[Ferrolux] line of 3000000 bytes cut at 1048575\nafter two\n"),
                                 std::string::npos);
                       auto ps = r.calls("powershell");
                       ASSERT_EQ(ps.size(), 3u);
                       const std::string file = windowsPath(r.stateDir()) + "\\work\\output\\step-2.ps1";
                       EXPECT_EQ(ps[2]["argv"].back(),
                                 ". ([scriptblock]::Create([IO.File]::ReadAllText('" + file + "')))");
                       EXPECT_LT(ps[2]["commandLine"].get<std::string>().size(), 1000u);
                       EXPECT_EQ(recordedEnv(ps[2], "CI"), "true");
                       EXPECT_NE(log.find("\nlong script in " + windowsPath(r.stateDir()) +
                                          "\\work\\output\\src ci=true\nlong script ends\n"),
                                 std::string::npos)
                           << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
                     }});
  }
  {  // A console program writes in the OEM code page (850 on a German system; these letters are the
     // same bytes in 437): the log gets the text in UTF-8, and a secret with non-ASCII letters is
     // masked in it.
    json j = makeJob("codepage", {{"console", "docker print"}});
    j["secrets"] = {{"GREETING",
                     "Gr\xC3\xBC\xC3\x9F"
                     "e-geheim"}};
    cases.push_back({"codepage",
                     j,
                     {},
                     {},
                     {},
                     [](winRig& r) {
                       writeFile(r.bin + "/docker.out",
                                 "Gr\x81\xE1"
                                 "e aus der Konsole\r\ntoken Gr\x81\xE1"
                                 "e-geheim\r\n");
                     },
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "PASSED") << c.dump() << log;
                       EXPECT_EQ(r.calls("docker").size(), 1u) << log;
                       EXPECT_NE(log.find("\nGr\xC3\xBC\xC3\x9F"
                                          "e aus der Konsole\n"),
                                 std::string::npos)
                           << log;
                       EXPECT_NE(log.find("\ntoken ***\n"), std::string::npos) << log;
                       EXPECT_EQ(log.find("geheim"), std::string::npos) << log;
                     }});
  }
  {  // The ssh deployment's command line, with the key file and known-hosts paths on Windows.
    json j = makeJob("deploy", {{"build", "echo built"}});
    j["secrets"] = {
        {"SSH_PRIVATE_KEY", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"}};
    j["deployTarget"] = {{"type", "ssh-pm2"}, {"host", "deploy.example.test"}, {"user", "app"},
                         {"port", 2222},      {"remoteDir", "/srv/app"},       {"pm2App", "web"}};
    cases.push_back({"deploy",
                     j,
                     {},
                     {},
                     {},
                     [](winRig& r) { writeFile(r.bin + "/ssh.out", "reloaded web\n"); },
                     [](winRig& r, const json& c, const std::string& log) {
                       EXPECT_EQ(c["status"], "PASSED") << c.dump() << log;
                       auto s = r.calls("ssh");
                       ASSERT_EQ(s.size(), 1u) << log;
                       expectStandIn(s[0], r, "ssh");
                       json a = s[0]["argv"];
                       ASSERT_GE(a.size(), 17u) << a.dump();
                       EXPECT_EQ(a[1], "-n");
                       EXPECT_EQ(a[6], "2222");
                       EXPECT_EQ(a[15], "app@deploy.example.test") << a.dump();
                       std::string known = a[14];
                       EXPECT_EQ(known.rfind("UserKnownHostsFile=", 0), 0u) << known;
                       EXPECT_NE(log.find("[ssh-deploy] reloaded web"), std::string::npos) << log;
                     }});
  }
  return cases;
}

TEST(WindowsAgentTest, JobsRunWithTheirProgramsAsWindowsStartsThem) {
  SKIP_UNLESS_WINDOWS_AGENT();
  auto cases = jobCases();
  std::vector<std::unique_ptr<winRig>> rigs;
  for (auto& c : cases) {
    rigs.push_back(std::make_unique<winRig>(std::vector<json>{c.job}, c.cancelAfterChunks));
    ASSERT_TRUE(rigs.back()->plane) << c.name;
    if (c.prepare) c.prepare(*rigs.back());
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); i++) {
    threads.emplace_back([&, i] {
      auto& c = cases[i];
      winRig& r = *rigs[i];
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(r.start(c.extraArgs, c.extraEnv));
      const std::string id = c.job["buildId"];
      ASSERT_TRUE(waitForCompletion(*r.plane, id, 90s)) << logText(*r.agent);
      json completion = completions(*r.plane, id).back();
      c.check(r, completion, logText(*r.plane, id));
      killChild(*r.agent);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace fx::test
