#include "workspace/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/recording_plane.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::putFile;
using test::recordedRequest;
using test::recordingPlane;
using test::tempDir;
namespace stdfs = std::filesystem;

struct artifactRun {
  std::vector<recordedRequest> uploads;
  std::string log;
};

// Runs the upload for the patterns against src and returns what the plane saw.
artifactRun upload(recordingPlane& plane, const std::string& src, std::vector<std::string> patterns,
                   const std::string& token = "agent-tok", std::string apiURL = {},
                   std::map<std::string, std::string> secrets = {}) {
  job j;
  j.buildId = "b-7";
  j.secrets = std::move(secrets);
  j.artifactPaths = std::move(patterns);
  config cfg = plane.cfg();
  if (!apiURL.empty()) cfg.apiURL = apiURL;
  auto ls = test::streamFor(plane, j);
  uploadArtifacts(cfg, token, j, src, *ls);
  artifactRun r;
  r.log = test::closeAndRead(plane, *ls);
  r.uploads = plane.snapshot();
  return r;
}

std::vector<std::string> targets(const artifactRun& r) {
  std::vector<std::string> out;
  for (const auto& u : r.uploads) out.push_back(u.target);
  return out;
}

using texts = std::vector<std::string>;
const std::string base = "/api/agents/jobs/b-7/artifacts?name=";

TEST(ArtifactsTest, EachMatchIsPostedWithExactlyTheAgentsTwoHeaders) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "dist/a.zip", "AAA");
  putFile(src / "dist/b.zip", "BB");
  putFile(src / "dist/notes.txt", "x");
  artifactRun r = upload(plane, src.path, {"dist/*.zip"});
  ASSERT_EQ(targets(r), (texts{base + "a.zip", base + "b.zip"}));
  const recordedRequest& a = r.uploads[0];
  EXPECT_EQ(a.path, "/api/agents/jobs/b-7/artifacts");
  EXPECT_EQ(a.body, "AAA");
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("Authorization"), "Bearer agent-tok");
  EXPECT_EQ(a.header("Content-Length"), "3");
  EXPECT_EQ(a.header("User-Agent").find("ferrolux"), std::string::npos) << a.header("User-Agent");
  EXPECT_EQ(r.uploads[1].body, "BB");
  EXPECT_EQ(r.log, "[Artifact] Uploaded a.zip (3 bytes)\n[Artifact] Uploaded b.zip (2 bytes)\n");
}

TEST(ArtifactsTest, AuthorizationIsSentEvenWithAnEmptyToken) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "a.zip", "x");
  artifactRun r = upload(plane, src.path, {"a.zip"}, "");
  ASSERT_EQ(r.uploads.size(), 1u);
  bool has = false;
  std::string v = r.uploads[0].header("Authorization", &has);
  EXPECT_TRUE(has);
  // The server trims the blank at the end of the header value.
  EXPECT_TRUE(v == "Bearer " || v == "Bearer") << v;
}

TEST(ArtifactsTest, RefusedPatternsUploadNothing) {
  recordingPlane plane;
  tempDir outside;
  tempDir src;
  putFile(outside / "secret.txt", "s");
  putFile(src / "a..b.zip", "x");
  putFile(src / "sub/x.zip", "x");
  artifactRun r = upload(plane, src.path,
                         {"a..b.zip", "sub/../sub/x.zip", "../" + stdfs::path(outside.path).filename().string() + "/*",
                          outside / "secret.txt", src / "sub/x.zip"});
  EXPECT_TRUE(r.uploads.empty());
  EXPECT_EQ(r.log, "");
}

TEST(ArtifactsTest, MalformedPatternIsPassedOverAndTheRestGoOn) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "[", "x");
  putFile(src / "ok.txt", "ok");
  artifactRun r = upload(plane, src.path, {"[", "dist/[a-", "ok.txt"});
  EXPECT_EQ(targets(r), (texts{base + "ok.txt"}));
  EXPECT_EQ(r.log, "[Artifact] Uploaded ok.txt (2 bytes)\n");
}

TEST(ArtifactsTest, DirectoriesAreNeverUploaded) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "dist/inner/a.zip", "x");
  artifactRun r = upload(plane, src.path, {"dist", "dist/", "*", "dist/*", "", "."});
  EXPECT_TRUE(r.uploads.empty());
  EXPECT_EQ(r.log, "");
}

TEST(ArtifactsTest, SizeLimitIsInclusiveAndEmptyFilesGoToo) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "big.bin", "");
  putFile(src / "huge.bin", "");
  putFile(src / "zero.bin", "");
  // Sparse files: quick to make, read as zeros.
  stdfs::resize_file(src / "big.bin", artifactSizeLimit);
  stdfs::resize_file(src / "huge.bin", artifactSizeLimit + 1);
  artifactRun r = upload(plane, src.path, {"*.bin"});
  ASSERT_EQ(targets(r), (texts{base + "big.bin", base + "zero.bin"}));
  EXPECT_EQ(r.uploads[0].bodySize, size_t(artifactSizeLimit));
  EXPECT_EQ(r.uploads[0].header("Content-Length"), "52428800");
  EXPECT_EQ(r.uploads[1].bodySize, 0u);
  EXPECT_EQ(r.log, "[Artifact] Uploaded big.bin (52428800 bytes)\n[Artifact] Uploaded zero.bin (0 bytes)\n");
}

TEST(ArtifactsTest, NamesAreQueryEscaped) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "my app.zip", "1");
  putFile(src / "a&b+c=d.zip", "2");
  putFile(src / "\xc3\xa9t\xc3\xa9~-_.zip", "3");
  artifactRun r = upload(plane, src.path, {"my app.zip", "a&b+c=d.zip", "\xc3\xa9*"});
  EXPECT_EQ(targets(r), (texts{base + "my+app.zip", base + "a%26b%2Bc%3Dd.zip", base + "%C3%A9t%C3%A9~-_.zip"}));
  ASSERT_EQ(r.uploads.size(), 3u);
  EXPECT_EQ(r.uploads[1].params.find("name")->second, "a&b+c=d.zip");
  EXPECT_EQ(r.log,
            "[Artifact] Uploaded my app.zip (1 bytes)\n[Artifact] Uploaded a&b+c=d.zip (1 bytes)\n"
            "[Artifact] Uploaded \xc3\xa9t\xc3\xa9~-_.zip (1 bytes)\n");
}

// The name goes out as the log shows it: a secret in it, in any of its masked forms, is masked in the
// upload's URL too.
TEST(ArtifactsTest, ASecretInTheNameIsMaskedInTheURL) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "build-S3cr3t-T0ken.zip", "1");
  putFile(src / "UzNjcjN0LVQwa2Vu.sig", "2");  // the secret's Base64 form
  putFile(src / "plain.zip", "3");
  artifactRun r = upload(plane, src.path, {"*"}, "agent-tok", {}, {{"T", "S3cr3t-T0ken"}});
  EXPECT_EQ(targets(r), (texts{base + "%2A%2A%2A.sig", base + "build-%2A%2A%2A.zip", base + "plain.zip"}));
  for (const auto& u : r.uploads) EXPECT_EQ(u.target.find("S3cr3t"), std::string::npos) << u.target;
  EXPECT_EQ(r.log,
            "[Artifact] Uploaded ***.sig (1 bytes)\n[Artifact] Uploaded build-***.zip (1 bytes)\n"
            "[Artifact] Uploaded plain.zip (1 bytes)\n");
}

TEST(ArtifactsTest, SameBaseNameTwiceAndOneFileByTwoPatterns) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "x/app.zip", "from x");
  putFile(src / "y/app.zip", "from y");
  artifactRun r = upload(plane, src.path, {"*/app.zip", "x/app.zip", "x/*.zip"});
  ASSERT_EQ(targets(r), (texts{base + "app.zip", base + "app.zip", base + "app.zip", base + "app.zip"}));
  EXPECT_EQ(r.uploads[0].body, "from x");
  EXPECT_EQ(r.uploads[1].body, "from y");
  EXPECT_EQ(r.uploads[2].body, "from x");
  EXPECT_EQ(r.uploads[3].body, "from x");
}

TEST(ArtifactsTest, TrailingSlashesOnTheBaseURLChangeNothing) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "a.zip", "x");
  artifactRun r = upload(plane, src.path, {"a.zip"}, "tok", plane.url() + "///");
  EXPECT_EQ(targets(r), (texts{base + "a.zip"}));
}

TEST(ArtifactsTest, OnlyAcceptedUploadsAreLogged) {
  recordingPlane plane;
  plane.answer = [](const recordedRequest& r) {
    std::string n = r.params.find("name")->second;
    int status = n == "created.zip" ? 201 : n == "missing.zip" ? 404 : n == "broken.zip" ? 500 : 200;
    return test::cannedReply{status, "ignored reply body", "text/plain"};
  };
  tempDir src;
  for (const char* f : {"broken.zip", "created.zip", "missing.zip", "ok.zip"}) putFile(src / f, "x");
  artifactRun r = upload(plane, src.path, {"*.zip"});
  EXPECT_EQ(r.uploads.size(), 4u);
  EXPECT_EQ(r.log, "[Artifact] Uploaded created.zip (1 bytes)\n[Artifact] Uploaded ok.zip (1 bytes)\n");
}

TEST(ArtifactsTest, ARedirectThatRepeatsThePostSendsTheFileAgain) {
  recordingPlane plane;
  plane.answer = [](const recordedRequest& r) {
    test::cannedReply c{201, ""};
    if (r.path != "/moved") c = {307, "", "text/plain", {{"Location", "/moved?" + r.target.substr(r.target.find('?') + 1)}}};
    return c;
  };
  tempDir src;
  putFile(src / "app.zip", "redirected body");
  artifactRun r = upload(plane, src.path, {"app.zip"});
  ASSERT_EQ(targets(r), (texts{base + "app.zip", "/moved?name=app.zip"}));
  EXPECT_EQ(r.uploads[1].body, "redirected body");
  EXPECT_EQ(r.uploads[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.log, "[Artifact] Uploaded app.zip (15 bytes)\n");
}

TEST(ArtifactsTest, NoServerIsSilent) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "a.zip", "x");
  int deadPort;
  {
    recordingPlane gone;
    deadPort = gone.port;
  }
  artifactRun r = upload(plane, src.path, {"a.zip"}, "tok", "http://127.0.0.1:" + std::to_string(deadPort));
  EXPECT_EQ(r.log, "");
}

TEST(ArtifactsTest, LinksLeadingOutOfTheTreeArePassedOver) {
  recordingPlane plane;
  tempDir outside;
  tempDir src;
  putFile(outside / "secret.txt", "agent's secret");
  putFile(outside / "dir/secret.zip", "agent's secret");
  putFile(src / "real/app.bin", "inside");
  stdfs::create_directories(src / "dist");
  stdfs::create_symlink("../real/app.bin", src / "dist/in.zip");
  stdfs::create_symlink(outside / "secret.txt", src / "dist/out.zip");
  stdfs::create_symlink("../../" + stdfs::path(outside.path).filename().string() + "/secret.txt",
                        src / "dist/up.zip");
  stdfs::create_symlink(src / "nowhere", src / "dist/dangling.zip");
  stdfs::create_directory_symlink(outside / "dir", src / "ext");
  artifactRun r = upload(plane, src.path, {"dist/*.zip", "ext/*.zip", "dist/out.zip", "ext/secret.zip"});
  ASSERT_EQ(targets(r), (texts{base + "in.zip"}));
  EXPECT_EQ(r.uploads[0].body, "inside");
  EXPECT_EQ(r.log, "[Artifact] Uploaded in.zip (6 bytes)\n");
}

TEST(ArtifactsTest, NamedPipesAreNotRegularFiles) {
  recordingPlane plane;
  tempDir src;
  ASSERT_EQ(mkfifo((src / "pipe.zip").c_str(), 0600), 0);
  putFile(src / "z.zip", "z");
  artifactRun r = upload(plane, src.path, {"*.zip"});
  EXPECT_EQ(targets(r), (texts{base + "z.zip"}));
}

}  // namespace
}  // namespace fx
