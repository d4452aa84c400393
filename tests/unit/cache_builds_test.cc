// Builds of one pipeline through the cache, run in-process against the local control plane with real
// git repositories and real step processes (shell executor): what the first build leaves in its cache
// paths is what the next builds find, executables, links and empty folders included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "devplane/devplane.h"
#include "job/runner.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/recording_plane.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct CacheBuildsTest : ::testing::Test {
  test::tempDir dir;
  devPlaneHandle plane;
  config cfg;
  std::string repoUrl;

  void SetUp() override {
    plane = startDevPlane({});
    ASSERT_TRUE(plane);
    cfg = test::shellAgentConfig(*plane, dir.str() + "/state");
    cfg.stepTimeout = std::chrono::seconds(60);
    repoUrl = test::makeOriginRepo(dir.str());
  }

  job makeJob(const std::string& id, std::vector<step> steps) {
    job j = test::shellJob(id, std::move(steps), repoUrl);
    j.pipelineId = "warm";
    return j;
  }
  json complete(const std::string& id) {
    auto c = completions(*plane, id);
    return c.empty() ? json() : c.back();
  }
  std::string log(const std::string& id) { return logText(*plane, id); }
};

// What one cache path holds: made by the first build, used by every later one.
struct keptCase {
  std::string name;
  std::string cachePath;
  std::string make;  // run in the first build
  std::string use;   // run in the later builds; fails when the tree did not come back as it was
};

const std::vector<keptCase> keptCases = {
    {"an executable", "tools",
     "mkdir -p tools && printf '#!/bin/sh\\necho tool ran\\n' > tools/run.sh && chmod 755 tools/run.sh",
     "./tools/run.sh"},
    {"a link inside the tree to an executable", "node_modules",
     "mkdir -p node_modules/mocha/bin node_modules/.bin && printf '#!/bin/sh\\necho mocha ran\\n' > "
     "node_modules/mocha/bin/mocha"
     " && chmod 755 node_modules/mocha/bin/mocha && ln -s ../mocha/bin/mocha node_modules/.bin/mocha",
     "test \"$(readlink node_modules/.bin/mocha)\" = ../mocha/bin/mocha && PATH=\"$PWD/node_modules/.bin:$PATH\" "
     "mocha"},
    {"a link out of the tree", ".venv", "mkdir -p .venv/bin && ln -s /bin/sh .venv/bin/python",
     "test \"$(readlink .venv/bin/python)\" = /bin/sh && .venv/bin/python -c 'echo linked shell ran'"},
    {"an empty folder", "build", "mkdir -p build/empty build/kept && echo x > build/kept/f",
     "test -d build/empty && test -z \"$(ls -A build/empty)\" && test -f build/kept/f"},
    {"modes as they were, never a set-id bit", "bits",
     "mkdir -p bits && echo k > bits/key && chmod 600 bits/key && echo s > bits/suid && chmod 4755 bits/suid",
     "test \"$(stat -c %a bits/key)\" = 600 && test \"$(stat -c %a bits/suid)\" = 755"},
    {"a single file", "out.bin", "printf 'bytes' > out.bin && chmod 751 out.bin",
     "test \"$(cat out.bin)\" = bytes && test \"$(stat -c %a out.bin)\" = 751"},
};

TEST_F(CacheBuildsTest, LaterBuildsFindTheTreeAsTheFirstLeftIt) {
  std::vector<step> make, use;
  std::vector<std::string> paths;
  for (const auto& c : keptCases) {
    make.push_back({c.name, c.make});
    use.push_back({c.name, c.use});
    paths.push_back(c.cachePath);
  }
  job first = makeJob("w1", make);
  first.cachePaths = paths;
  runJob(cfg, agentToken(*plane), first);
  ASSERT_EQ(complete("w1")["status"], "PASSED") << log("w1");
  for (const auto& c : keptCases)
    EXPECT_NE(log("w1").find("[Cache] Saved " + c.cachePath + "\n"), std::string::npos) << c.name;

  // The second build restores by copying the entries; the third finds the entries the second saved
  // and the trees they replaced, which it brings level with them.
  for (const std::string id : {"w2", "w3"}) {
    job later = makeJob(id, use);
    later.cachePaths = paths;
    runJob(cfg, agentToken(*plane), later);
    const std::string l = log(id);
    EXPECT_EQ(complete(id)["status"], "PASSED") << complete(id)["error"] << "\n" << l;
    for (const auto& c : keptCases)
      EXPECT_NE(l.find("[Cache] Restored " + c.cachePath + "\n"), std::string::npos) << id << ": " << c.name;
    EXPECT_NE(l.find("\ntool ran\n"), std::string::npos) << l;
    EXPECT_NE(l.find("\nmocha ran\n"), std::string::npos) << l;
    EXPECT_NE(l.find("\nlinked shell ran\n"), std::string::npos) << l;
    EXPECT_FALSE(fs::exists(cfg.stateDir + "/work/" + id));
  }
}

// The inode number of path, as text.
std::string inodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "none";
}

TEST_F(CacheBuildsTest, ASaveMovesTheTreeUnlessTheArtifactsReadFromIt) {
  job j = makeJob("a1", {{"build",
                          "mkdir -p dist deps && echo bundle > dist/app.txt && echo dep > deps/d.txt"
                          " && echo \"inodes $(stat -c %i dist/app.txt) $(stat -c %i deps/d.txt)\""}});
  j.cachePaths = {"dist", "deps"};
  j.artifactPaths = {"dist/*.txt", "de*"};  // "de*" names the folder deps, which is never uploaded
  runJob(cfg, agentToken(*plane), j);
  const std::string l = log("a1");
  ASSERT_EQ(complete("a1")["status"], "PASSED") << l;
  EXPECT_NE(l.find("[Cache] Saved dist\n[Cache] Saved deps\n[Artifact] Uploaded app.txt (7 bytes)\n"),
            std::string::npos)
      << l;
  auto arts = artifacts(*plane, "a1");
  ASSERT_EQ(arts.size(), 1u) << l;
  EXPECT_EQ(arts[0].bytes, "bundle\n");
  const std::string entries = cfg.stateDir + "/cache/warm";
  EXPECT_EQ(test::getFile(entries + "/dist/app.txt"), "bundle\n");
  EXPECT_EQ(test::getFile(entries + "/deps/d.txt"), "dep\n");
  // deps went into the cache as it was; dist, which the upload read afterwards, as a copy.
  const size_t at = l.find("inodes ");
  ASSERT_NE(at, std::string::npos) << l;
  std::istringstream inodes(l.substr(at + 7));
  std::string dist, deps;
  inodes >> dist >> deps;
  EXPECT_EQ(inodeOf(entries + "/deps/d.txt"), deps);
  EXPECT_NE(inodeOf(entries + "/dist/app.txt"), dist);
}

}  // namespace
}  // namespace fx
