// The ferrolux-devplane program, run as a child through the test harness.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "support/agent_harness.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;

int readPortFile(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    int port = 0;
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(DevPlaneProgramTest, servesTheJobsPrintsTheBuildAndQuitsAfterTheLastOne) {
  tempDir dir;
  std::ofstream(std::filesystem::path(dir.path) / "jobs.json") << R"({"jobs":[{"buildId":"b-7","buildNumber":7}]})";
  auto dp = startDevPlaneProgram({"-listen", "127.0.0.1:0", "-jobs",
                                  (std::filesystem::path(dir.path) / "jobs.json").string(), "-port-file",
                                  (std::filesystem::path(dir.path) / "port").string(), "-registration-token", "reg",
                                  "-artifacts", (std::filesystem::path(dir.path) / "art").string(),
                                  "-quit-after-last-job"},
                                 minimalEnvironment(dir.str()));
  ASSERT_TRUE(dp);
  int port = readPortFile(std::filesystem::path(dir.path) / "port", 10s);
  ASSERT_GT(port, 0) << logText(*dp);

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  auto reg = cli.Post("/api/agents/register",
                      R"({"labels":[],"name":"n","os":"linux/amd64","registrationToken":"reg"})", "application/json");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200);
  std::string token = nlohmann::json::parse(reg->body)["token"];
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto claim = cli.Post("/api/agents/jobs/claim", auth, "{}", "application/json");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 200);
  cli.Post("/api/agents/jobs/b-7/logs", auth, R"({"seq":1,"text":"second\n"})", "application/json");
  cli.Post("/api/agents/jobs/b-7/logs", auth, R"({"seq":0,"text":"first\n"})", "application/json");
  cli.Post("/api/agents/jobs/b-7/artifacts?name=out.txt", auth, "data", "application/octet-stream");
  EXPECT_EQ(waitExit(*dp, 1s), std::nullopt);  // still waiting for the complete message
  cli.Post("/api/agents/jobs/b-7/complete", auth,
           R"({"commitSha":"","error":"boom","secretFindings":null,"status":"FAILED"})", "application/json");

  EXPECT_EQ(waitExit(*dp, 10s), 0) << logText(*dp);
  std::string out = outputText(*dp);
  EXPECT_NE(out.find("first\nsecond\n"), std::string::npos) << out;
  EXPECT_NE(out.find("== build b-7 finished: FAILED boom\n"), std::string::npos) << out;
  EXPECT_NE(out.find("artifact stored: out.txt (4 bytes)"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path) / "art" / "b-7" / "out.txt"));
}

TEST(DevPlaneProgramTest, refusesAddressesOutsideLoopback) {
  tempDir dir;
  for (std::string addr : {"0.0.0.0:4100", "192.168.1.2:4100", "example.test:4100"}) {
    auto dp = startDevPlaneProgram({"-listen", addr}, minimalEnvironment(dir.str()));
    ASSERT_TRUE(dp);
    EXPECT_EQ(waitExit(*dp, 10s), 2) << addr;
    EXPECT_NE(logText(*dp).find("loopback"), std::string::npos) << logText(*dp);
  }
}

TEST(DevPlaneProgramTest, aRunningProgramIsKilledAndReaped) {
  tempDir dir;
  auto dp = startDevPlaneProgram({"-listen", "127.0.0.1:0", "-port-file",
                                  (std::filesystem::path(dir.path) / "port").string()},
                                 minimalEnvironment(dir.str()));
  ASSERT_TRUE(dp);
  ASSERT_TRUE(waitForLogLine(*dp, "listening on http://127.0.0.1:", 10s)) << logText(*dp);
  EXPECT_EQ(waitExit(*dp, 100ms), std::nullopt);
  killChild(*dp);
  EXPECT_EQ(waitExit(*dp, 0ms), 128 + 9);
  EXPECT_NE(::kill(dp->pid, 0), 0);  // reaped: the pid is gone
}

}  // namespace
}  // namespace fx::test
