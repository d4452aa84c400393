// The job's git token against a real git smart-HTTP server over TLS on loopback, through the real
// agent: it reaches the scheme, host and port of the job's repository URL and nothing else, whatever
// that server's redirects say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "devplane/devplane.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/git_https_server.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string token = "tok-S3cret-4a7e";
const std::string credentials = "x-access-token:" + token;

// Whether any request carried an Authorization header or the token in any form.
std::string credentialsIn(const std::vector<gitHttpsRequest>& seen) {
  for (const auto& r : seen) {
    for (const auto& [name, value] : r.headers) {
      if (equalFoldAscii(name, "Authorization") || value.find(token) != std::string::npos ||
          value.find(base64Encode(credentials)) != std::string::npos) {
        return r.method + " " + r.target + ": " + name + ": " + value;
      }
    }
  }
  return "";
}

TEST(GitCredentialsTest, TheTokenReachesOnlyTheOriginOfTheRepositoryURL) {
  tempDir dir;
  // The bare repository all servers serve: r.git under one project root.
  const std::string root = dir.str() + "/served";
  fs::create_directories(root);
  const std::string file = makeOriginRepo(dir.str());
  ASSERT_EQ(std::system(("git clone -q --bare '" + dir.str() + "/repo.git' '" + root + "/r.git'").c_str()), 0);

  // The repository's own server asks for the token; the others are a public mirror on another host
  // (same port), one on another port, and one on another host that asks for credentials too.
  gitHttpsHandle origin, otherHost, otherPort, askingHost;
  ASSERT_OK(startGitHttps({"127.0.0.1", 0, root, credentials, {}}, origin));
  ASSERT_OK(startGitHttps({"127.0.0.2", port(origin), root, "", {}}, otherHost));
  ASSERT_OK(startGitHttps({"127.0.0.1", 0, root, "", {}}, otherPort));
  ASSERT_OK(startGitHttps({"127.0.0.2", 0, root, credentials, {}}, askingHost));
  setRedirects(origin, {{"/old", ""},  // the same origin: a relative Location
                        {"/moved-host", baseUrl(otherHost)},
                        {"/moved-port", baseUrl(otherPort)},
                        {"/moved-asking", baseUrl(askingHost)}});

  struct row {
    std::string id;
    std::string path;
    std::string status;
  };
  const std::vector<row> table = {
      {"origin", "/r.git", "PASSED"},
      {"same-origin", "/old/r.git", "PASSED"},
      {"other-host", "/moved-host/r.git", "PASSED"},  // followed, without the token
      {"other-port", "/moved-port/r.git", "PASSED"},
      {"asking-host", "/moved-asking/r.git", "FAILED"},  // asks, and gets nothing
  };
  devPlaneOptions opts;
  opts.agentToken = "agent-token";
  for (const auto& r : table) {
    job j = shellJob(r.id, {{"s", "cat README*"}}, baseUrl(origin) + r.path);
    j.secrets = {{"GIT_TOKEN", token}};
    opts.jobs.push_back(claimJson(j));
  }
  devPlaneHandle plane = startDevPlane(std::move(opts));
  ASSERT_TRUE(plane);
  const std::string state = dir.str() + "/state";
  fs::create_directories(state);
  std::ofstream(state + "/agent.token") << "agent-token";
  std::vector<std::string> env = minimalEnvironment(dir.str());
  setEnv(env, "GIT_SSL_CAINFO", loopbackCertificateFile());
  setEnv(env, "GIT_CONFIG_NOSYSTEM", "1");
  auto agent = startAgent({"-url", baseUrl(*plane), "-state-dir", state, "-executor", "shell"}, env);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitForCompletion(*plane, table.back().id, 120s)) << logText(*agent);

  for (const auto& r : table) {
    auto done = completions(*plane, r.id);
    ASSERT_EQ(done.size(), 1u) << r.id;
    EXPECT_EQ(done[0]["status"], r.status) << r.id << ": " << done[0].dump() << "\n" << logText(*plane, r.id);
  }
  // The origin got the token, as the server asked for it.
  bool originGotIt = false;
  for (const auto& q : requests(origin)) {
    for (const auto& [name, value] : q.headers)
      originGotIt |= equalFoldAscii(name, "Authorization") && value == "Basic " + base64Encode(credentials);
  }
  EXPECT_TRUE(originGotIt);
  // The others were reached, and never saw it.
  for (const auto* other : {&otherHost, &otherPort, &askingHost}) {
    auto seen = requests(*other);
    EXPECT_FALSE(seen.empty()) << baseUrl(*other) << " was not reached";
    EXPECT_EQ(credentialsIn(seen), "") << baseUrl(*other);
  }
  EXPECT_NE(logText(*plane, "asking-host").find("could not read Username"), std::string::npos)
      << logText(*plane, "asking-host");
}

}  // namespace
}  // namespace fx::test
