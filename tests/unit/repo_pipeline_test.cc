#include "job/repo_pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/recording_plane.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::cannedReply;
using test::putFile;
using test::recordedRequest;
using test::recordingPlane;
using test::tempDir;
namespace stdfs = std::filesystem;

job claimedJob() {
  job j;
  j.buildId = "b-9";
  j.buildNumber = 9;
  j.pipelineId = "p1";
  j.repoUrl = "https://git.example/r.git";
  j.image = "node:20";
  j.steps = {{"claimed", "echo claimed"}};
  j.cachePaths = {"node_modules"};
  j.artifactPaths = {"dist/*"};
  j.secretGate = true;
  j.useRepoYaml = true;
  j.secrets = {{"K", "V"}};
  j.deployTarget = deployTarget{"ssh-pm2", "h", "u", 22, "/srv", "app", ""};
  return j;
}

struct RepoPipelineTest : ::testing::Test {
  recordingPlane plane;
  tempDir src;
  job j = claimedJob();

  void replyWith(int status, std::string body) {
    plane.answer = [status, body](const recordedRequest&) { return cannedReply{status, body}; };
  }
  std::string run() {
    auto ls = test::streamFor(plane, j);
    loadRepoYaml(plane.cfg(), "tok", j, src.path, *ls);
    return test::closeAndRead(plane, *ls);
  }
  // The yaml texts the plane received.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : plane.snapshot()) {
      EXPECT_EQ(r.target, "/api/agents/jobs/b-9/yaml");
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
      out.push_back(nlohmann::json::parse(r.body).at("yaml").get<std::string>());
    }
    return out;
  }
  void expectUnchanged() {
    job c = claimedJob();
    EXPECT_EQ(j.image, c.image);
    ASSERT_EQ(j.steps.size(), 1u);
    EXPECT_EQ(j.steps[0].run, "echo claimed");
    EXPECT_EQ(j.cachePaths, c.cachePaths);
    EXPECT_EQ(j.artifactPaths, c.artifactPaths);
    EXPECT_TRUE(j.secretGate);
  }
};

const char* threeSteps =
    R"({"parsed":{"steps":[{"name":"a","run":"npm ci"},{"name":"b","run":"npm test"},{"run":"npm pack"}]}})";

using texts = std::vector<std::string>;

TEST_F(RepoPipelineTest, YmlWinsAndAReplyWithoutImageKeepsTheImage) {
  putFile(src / ".ferrolux.yml", "steps: from yml\n");
  putFile(src / ".ferrolux.yaml", "steps: from yaml\n");
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "[YAML] Loaded .ferrolux.yml (3 step(s)) from repository\n");
  EXPECT_EQ(sent(), (texts{"steps: from yml\n"}));
  EXPECT_EQ(j.image, "node:20");
  ASSERT_EQ(j.steps.size(), 3u);
  EXPECT_EQ(j.steps[1].name, "b");
  EXPECT_EQ(j.steps[2].run, "npm pack");
  // Missing keys count as empty and false.
  EXPECT_TRUE(j.cachePaths.empty());
  EXPECT_TRUE(j.artifactPaths.empty());
  EXPECT_FALSE(j.secretGate);
  // Everything else stays as claimed.
  job c = claimedJob();
  EXPECT_EQ(j.buildId, c.buildId);
  EXPECT_EQ(j.pipelineId, c.pipelineId);
  EXPECT_EQ(j.secrets, c.secrets);
  EXPECT_TRUE(j.useRepoYaml);
  ASSERT_TRUE(j.deployTarget);
  EXPECT_EQ(j.deployTarget->host, "h");
}

TEST_F(RepoPipelineTest, OnlyYamlIsFoundAndTakesOverEverything) {
  putFile(src / ".ferrolux.yaml", "image: go\n");
  j.secretGate = false;
  replyWith(200, R"({"parsed":{"image":"golang:1.22","steps":[{"name":"t","run":"go test"}],)"
                 R"("cachePaths":["vendor/"],"artifactPaths":["bin/*"],"secretGate":true}})");
  EXPECT_EQ(run(), "[YAML] Loaded .ferrolux.yaml (1 step(s)) from repository\n");
  EXPECT_EQ(sent(), (texts{"image: go\n"}));
  EXPECT_EQ(j.image, "golang:1.22");
  EXPECT_EQ(j.cachePaths, (texts{"vendor/"}));
  EXPECT_EQ(j.artifactPaths, (texts{"bin/*"}));
  EXPECT_TRUE(j.secretGate);
}

TEST_F(RepoPipelineTest, FilesInSubFoldersAreNotFound) {
  putFile(src / "sub/.ferrolux.yml", "x");
  putFile(src / "ferrolux.yml", "x");
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(plane.snapshot().empty());
  expectUnchanged();
}

TEST_F(RepoPipelineTest, AnEmptyFileIsSentAsEmptyText) {
  putFile(src / ".ferrolux.yml", "");
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "[YAML] Loaded .ferrolux.yml (3 step(s)) from repository\n");
  EXPECT_EQ(sent(), (texts{""}));
  ASSERT_EQ(plane.snapshot().size(), 1u);
  EXPECT_EQ(plane.snapshot()[0].body, R"({"yaml":""})");
}

TEST_F(RepoPipelineTest, RepliesWithoutStepsChangeNothing) {
  putFile(src / ".ferrolux.yml", "x");
  const std::pair<int, std::string> replies[] = {
      {200, R"({"parsed":{"image":"new","steps":[],"cachePaths":["x"],"secretGate":false}})"},
      {200, R"({"parsed":{"image":"new","steps":null}})"},
      {200, R"({"parsed":{}})"},
      {200, R"({})"},
      {204, ""},
  };
  for (const auto& [status, body] : replies) {
    replyWith(status, body);
    EXPECT_EQ(run(), "") << body;
    expectUnchanged();
  }
}

TEST_F(RepoPipelineTest, FailedRequestsAreSilent) {
  putFile(src / ".ferrolux.yml", "x");
  const std::pair<int, std::string> replies[] = {
      {404, threeSteps},
      {500, ""},
      {200, "not json"},
      {200, R"({"parsed":{"steps":"npm test"}})"},
  };
  for (const auto& [status, body] : replies) {
    replyWith(status, body);
    EXPECT_EQ(run(), "") << status << " " << body;
    expectUnchanged();
  }
  EXPECT_EQ(plane.snapshot().size(), 4u);  // one request each, no retry
}

TEST_F(RepoPipelineTest, UnreadableOrOutsideFilesFallThroughToTheNextName) {
  tempDir outside;
  putFile(outside / "evil.yml", "outside");
  stdfs::create_symlink(outside / "evil.yml", src / ".ferrolux.yml");
  putFile(src / ".ferrolux.yaml", "inside");
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "[YAML] Loaded .ferrolux.yaml (3 step(s)) from repository\n");
  EXPECT_EQ(sent(), (texts{"inside"}));
}

TEST_F(RepoPipelineTest, ALinkInsideTheTreeIsRead) {
  putFile(src / "ci/pipeline.yml", "linked");
  stdfs::create_symlink("ci/pipeline.yml", src / ".ferrolux.yml");
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "[YAML] Loaded .ferrolux.yml (3 step(s)) from repository\n");
  EXPECT_EQ(sent(), (texts{"linked"}));
}

// 1 MiB is sent; one byte more is not, with a line that says so, and the other name is not tried.
TEST_F(RepoPipelineTest, AFileOverOneMebibyteIsNotSent) {
  plane.keepBodyBytes = 4u << 20;
  putFile(src / ".ferrolux.yml", std::string(repoPipelineLimit, 'y'));
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "[YAML] Loaded .ferrolux.yml (3 step(s)) from repository\n");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].size(), size_t(repoPipelineLimit));

  plane.requests.clear();
  j = claimedJob();
  putFile(src / ".ferrolux.yml", std::string(repoPipelineLimit + 1, 'y'));
  putFile(src / ".ferrolux.yaml", "small");
  EXPECT_EQ(run(), "[YAML] .ferrolux.yml is larger than 1 MiB (1048577 bytes): not sent, the job runs its own steps\n");
  EXPECT_TRUE(plane.snapshot().empty());
  expectUnchanged();
}

TEST_F(RepoPipelineTest, ADirectoryIsNotAFile) {
  stdfs::create_directories(src / ".ferrolux.yml");
  stdfs::create_symlink("..", src / ".ferrolux.yaml");
  replyWith(200, threeSteps);
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(plane.snapshot().empty());
  expectUnchanged();

  // A link to the tree itself is no file either.
  stdfs::remove(src / ".ferrolux.yml");
  stdfs::create_symlink(".", src / ".ferrolux.yml");
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(plane.snapshot().empty());
  expectUnchanged();
}

}  // namespace
}  // namespace fx
