// Hostile jobs and repositories, run in-process against the local control plane with real git
// repositories and real step processes (shell executor). Each job must end with the expected
// outcome or a clear error, without a crash or a hang, and leave the state directory sound: no work
// directory left, the token file untouched, cache directories only where the job asked for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/lifecycle.h"
#include "devplane/devplane.h"
#include "job/runner.h"
#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/expect_ok.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/shell_output.h"
#include "support/short_waits.h"
#include "support/temp_dir.h"
#include "workspace/secret_gate.h"

namespace fx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string tokenText = "agent-token-xyz";

struct HostileJobTest : ::testing::Test {
  test::tempDir dir;
  devPlaneHandle plane;
  config cfg;
  std::string repoUrl;

  void SetUp() override {
    devPlaneOptions opts;
    opts.agentToken = tokenText;
    plane = startDevPlane(opts);
    ASSERT_TRUE(plane);
    cfg = test::shellAgentConfig(*plane, dir.str() + "/state");
    cfg.stepTimeout = 60s;
    fs::create_directories(cfg.stateDir);
    std::ofstream(cfg.stateDir + "/agent.token") << tokenText;
    repoUrl = test::makeOriginRepo(dir.str());
  }

  job makeJob(const std::string& id, std::vector<step> steps) {
    job j = test::shellJob(id, std::move(steps), repoUrl);
    j.buildNumber = 3;
    j.pipelineName = "hostile";
    return j;
  }

  json complete(const std::string& id) {
    auto c = completions(*plane, id);
    return c.empty() ? json() : c.back();
  }

  // The state directory after a job: no work directory, the token as it was, and cache
  // directories for exactly these pipelines.
  void expectSoundState(const std::string& what, const std::set<std::string>& caches = {}) {
    std::error_code ec;
    if (fs::exists(cfg.stateDir + "/work", ec)) {
      EXPECT_TRUE(fs::is_empty(cfg.stateDir + "/work", ec)) << what << ": a work directory was left";
    }
    std::ifstream in(cfg.stateDir + "/agent.token", std::ios::binary);
    std::string token((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(token, tokenText) << what;
    std::set<std::string> found;
    if (fs::exists(cfg.stateDir + "/cache", ec))
      for (auto& e : fs::directory_iterator(cfg.stateDir + "/cache", ec)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, caches) << what;
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(cfg.stateDir, ec)) top.insert(e.path().filename().string());
    for (auto& name : top)
      EXPECT_TRUE(name == "agent.token" || name == "work" || name == "cache" || name == "known_hosts")
          << what << ": " << name;
  }

  // Runs the job on a thread of its own and fails (rather than hangs) when it outlasts the limit.
  bool runWithin(const job& j, std::chrono::seconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, j, done] {
      runJob(cfg, tokenText, j);
      *done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!*done) {
      t.detach();  // the test fails; the process ends with it
      return false;
    }
    t.join();
    return true;
  }
};

const std::string mib(1u << 20, 'a');
const std::string withNul = std::string("before\0after", 12);

TEST_F(HostileJobTest, LongAndNulHoldingTextsInEveryField) {
  struct tc {
    std::string name;
    std::function<void(job&)> edit;
    std::string status;
    std::string errorPrefix;  // the complete message's error begins with this
    std::set<std::string> caches;
  };
  std::vector<tc> cases = {
      {"NUL buildId",
       [](job& j) { j.buildId = "id" + withNul; },
       "FAILED",
       "unsafe buildId \"idbefore\\x00after\"",
       {}},
      {"long pipelineName", [](job& j) { j.pipelineName = mib; }, "PASSED", "", {}},
      {"NUL pipelineName", [](job& j) { j.pipelineName = withNul; }, "PASSED", "", {}},
      {"long repoUrl", [](job& j) { j.repoUrl += "/" + mib; }, "FAILED", "checkout failed: ", {}},
      {"NUL repoUrl", [](job& j) { j.repoUrl += withNul; }, "FAILED", "checkout failed: ", {}},
      {"long branch", [](job& j) { j.branch = mib; }, "FAILED", "checkout failed: ", {}},
      {"NUL branch", [](job& j) { j.branch = "main" + withNul; }, "FAILED", "checkout failed: ", {}},
      // A commit that is no hash is not pinned: the branch's head is built.
      {"long commitSha", [](job& j) { j.commitSha = mib; }, "PASSED", "", {}},
      {"NUL commitSha", [](job& j) { j.commitSha = withNul; }, "PASSED", "", {}},
      {"long image", [](job& j) { j.image = mib; }, "PASSED", "", {}},
      {"long step name", [](job& j) { j.steps[0].name = mib; }, "PASSED", "", {}},
      {"NUL step name", [](job& j) { j.steps[0].name = withNul; }, "PASSED", "", {}},
      // Longer than one argument may be on Linux: run from a file of the work directory instead.
      {"long script", [](job& j) { j.steps[0].run = "true " + mib; }, "PASSED", "", {}},
      // A script with a NUL would run cut short; it is refused instead.
      {"NUL script", [](job& j) { j.steps[0].run = "echo " + withNul; }, "FAILED", "step 1 (s) failed: fork/exec ", {}},
      {"long secret value", [](job& j) { j.secrets["BIG"] = mib; }, "FAILED", "step 1 (s) failed: fork/exec ", {}},
      {"NUL secret value", [](job& j) { j.secrets["NULLY"] = withNul; }, "FAILED", "step 1 (s) failed: fork/exec ", {}},
      {"NUL secret name",
       [](job& j) { j.secrets[withNul] = "value-1"; },
       "FAILED",
       "step 1 (s) failed: fork/exec ",
       {}},
      {"long pipelineId",
       [](job& j) {
         j.pipelineId = mib;
         j.cachePaths = {"node_modules"};
       },
       "PASSED",
       "",
       {}},
      {"NUL pipelineId",
       [](job& j) {
         j.pipelineId = "p" + withNul;
         j.cachePaths = {"node_modules"};
       },
       "PASSED",
       "",
       {}},
      {"long cache path",
       [](job& j) {
         j.pipelineId = "p1";
         j.cachePaths = {mib};
       },
       "PASSED",
       "",
       {}},
      {"NUL cache path",
       [](job& j) {
         j.pipelineId = "p2";
         j.cachePaths = {"node_modules" + withNul};
       },
       "PASSED",
       "",
       {}},
      {"long artifact pattern", [](job& j) { j.artifactPaths = {mib}; }, "PASSED", "", {}},
      {"NUL artifact pattern", [](job& j) { j.artifactPaths = {"README" + withNul}; }, "PASSED", "", {}},
      {"long deploy host",
       [](job& j) { j.deployTarget = deployTarget{"ssh-pm2", mib, "deploy", 22, "/srv/app", "app", ""}; },
       "FAILED",
       "deploy failed: ",
       {}},
      {"NUL deploy command",
       [](job& j) {
         j.deployTarget = deployTarget{"ssh-pm2", "127.0.0.1", "deploy", 22, "/srv/app", "app", "echo " + withNul};
       },
       "FAILED",
       "deploy failed: ",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    job j = makeJob("h" + std::to_string(++n), {{"s", "echo ran"}});
    c.edit(j);
    ASSERT_TRUE(runWithin(j, 60s)) << c.name << " hangs";
    json done = complete(j.buildId);
    ASSERT_TRUE(done.is_object()) << c.name << ": no complete message";
    EXPECT_EQ(done["status"], c.status) << c.name << ": " << done["error"];
    std::string err = done["error"].get<std::string>();
    EXPECT_EQ(err.rfind(c.errorPrefix, 0), 0u) << c.name << ": " << err.substr(0, 200);
    EXPECT_LT(err.size(), 3u << 20) << c.name;
    // The build log ends with the closing line whatever the outcome.
    std::string log = logText(*plane, j.buildId);
    if (c.status == "PASSED") {
      EXPECT_TRUE(hasSuffix(log, "\n[Ferrolux] All steps passed.\n")) << c.name;
    } else {
      EXPECT_NE(log.find("\n[Ferrolux] FAILED: "), std::string::npos) << c.name;
    }
    expectSoundState(c.name, c.caches);
  }
}

// A buildId of 1 MiB names no work directory and runs nothing; its report cannot be addressed
// (the URL is too long for the client), so it is tried five times and given up.
TEST_F(HostileJobTest, AHugeBuildIdRunsNothing) {
  job j = makeJob(mib, {{"s", "echo ran"}});
  cfg.waits = test::shortWaits();  // the report's five attempts and their pauses
  ASSERT_TRUE(runWithin(j, 90s));
  size_t tries = 0;
  for (auto& r : requests(*plane)) tries += r.path.size() > mib.size();
  EXPECT_EQ(tries, 0u) << "a request with the huge id reached the plane";
  EXPECT_FALSE(fs::exists(cfg.stateDir + "/work"));
  expectSoundState("huge buildId");
}

TEST(HostileProcessTest, ANulInAnyTextOfAChildIsRefused) {
  std::vector<processSpec> specs(4);
  for (auto& s : specs) {
    s.program = "true";
    s.replaceEnv = true;
    s.env = {"PATH=/usr/bin:/bin"};
  }
  specs[0].args = {withNul};
  specs[1].env.push_back("A=" + withNul);
  specs[2].dir = "/tmp" + withNul;
  specs[3].program = "true" + std::string(1, '\0') + "x";
  for (const auto& s : specs) {
    result<processOutput> r = runProcess(s, captureMode::discard);
    EXPECT_FALSE(r.value.started);
    EXPECT_EQ(test::textOf(r.err), "fork/exec true: invalid argument");
  }
}

TEST_F(HostileJobTest, NonUtf8BytesInTheLogSecretsAndStepNames) {
  const std::string bad = "\xff\xfe\xc3";
  job j = makeJob("u1", {{"name " + bad, "printf 'out \\377\\376 x\\n'; echo \"key $KEY\""}, {"", "exit 2"}});
  j.secrets["KEY"] =
      "s\xe9"
      "cret\xff";
  ASSERT_TRUE(runWithin(j, 60s));
  std::string log = logText(*plane, "u1");
  const std::string repl = "\xef\xbf\xbd";
  EXPECT_NE(log.find("--- Step 1/2: name " + repl + repl + repl + " ---"), std::string::npos) << log;
  EXPECT_NE(log.find("out " + repl + repl + " x\n"), std::string::npos) << log;
  EXPECT_NE(log.find("key ***\n"), std::string::npos) << log;
  json done = complete("u1");
  EXPECT_EQ(done["status"], "FAILED");
  EXPECT_EQ(done["error"], "step 2 (exit 2) failed: exit status 2");
  expectSoundState("non-UTF-8");
}

TEST_F(HostileJobTest, DeeplyNestedAndHugeClaimReplies) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepObject = [] {
    std::string s;
    for (int i = 0; i < 100000; i++) s += "{\"a\":";
    s += "1";
    s += std::string(100000, '}');
    return s;
  }();
  // 100,000 steps in a 10 MB claim body.
  json many = json{{"buildId", "m1"}, {"steps", json::array()}};
  for (int i = 0; i < 100000; i++)
    many["steps"].push_back({{"name", "step " + std::to_string(i)}, {"run", std::string(80, 't')}});
  const std::string manyText = many.dump();
  ASSERT_GT(manyText.size(), 10u << 20);

  std::string reply;
  setOverride(*plane, [&](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path != "/api/agents/jobs/claim") return std::nullopt;
    devReply d;
    d.body = reply;
    return d;
  });
  for (const auto* body : {&deep, &deepObject}) {
    reply = *body;
    result<std::optional<job>> c = claim(cfg, tokenText);
    EXPECT_TRUE(c.err) << body->substr(0, 10);
    EXPECT_FALSE(c.value);
  }
  reply = manyText;
  auto started = std::chrono::steady_clock::now();
  result<std::optional<job>> c = claim(cfg, tokenText);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_OK(c.err);
  ASSERT_TRUE(c.value);
  EXPECT_EQ(c.value->steps.size(), 100000u);
  EXPECT_EQ(c.value->steps[99999].name, "step 99999");
  RecordProperty("claim_of_100000_steps_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // A job of many steps runs them all.
  std::vector<step> steps(300, step{"", "true"});
  job j = makeJob("m2", steps);
  ASSERT_TRUE(runWithin(j, 120s));
  EXPECT_EQ(complete("m2")["status"], "PASSED");
  EXPECT_NE(logText(*plane, "m2").find("--- Step 300 done in "), std::string::npos);
  expectSoundState("many steps");
}

TEST_F(HostileJobTest, SymlinkLoopsInTheRepository) {
  test::pushToOrigin(dir.str(),
                     "ln -s . loop && ln -s b a && ln -s a b && ln -s self self && mkdir -p deps/inner && echo x > "
                     "deps/inner/f.txt "
                     "&& ln -s .. deps/inner/up && ln -s ../.. deps/back && ln -s /proc/self/root rootlink");
  job j = makeJob("s1", {{"", "ls -la >/dev/null"}});
  j.secretGate = true;
  j.pipelineId = "p-loop";
  j.cachePaths = {"deps", "loop", "a", "self"};
  j.artifactPaths = {"*", "loop/loop/loop/README", "deps/*/*.txt", "rootlink/etc/passwd", "loop/*/*/*"};
  ASSERT_TRUE(runWithin(j, 60s));
  json done = complete("s1");
  EXPECT_EQ(done["status"], "PASSED") << done["error"];
  std::set<std::string> names;
  for (auto& a : artifacts(*plane, "s1")) names.insert(a.name);
  EXPECT_FALSE(names.count("passwd")) << "an artifact was read through a link out of the tree";
  EXPECT_TRUE(names.count("README"));
  EXPECT_TRUE(names.count("f.txt"));
  expectSoundState("symlink loops", {"p-loop"});

  // The restore on the next job brings the cached tree back without following the links.
  job again = makeJob("s2", {{"", "test -f deps/inner/f.txt && test -L deps/back"}});
  again.pipelineId = "p-loop";
  again.cachePaths = {"deps"};
  ASSERT_TRUE(runWithin(again, 60s));
  EXPECT_EQ(complete("s2")["status"], "PASSED") << complete("s2")["error"];
  expectSoundState("symlink loops restored", {"p-loop"});
}

// A script that builds a tree whose paths are longer than PATH_MAX (4096): 24 directories of
// 250-byte names, with files at the bottom.
// The shell cannot change into such a directory (it tracks the whole path), so perl builds it.
std::string deepTreeScript(const std::string& top) {
  return "perl -e 'my $n = \"d\" x 250; mkdir \"" + top + "\" or die; chdir \"" + top +
         "\" or die; for (1..24) { mkdir $n or die; chdir $n or die } open(my $f, \">\", \"key.txt\") or die; "
         "print $f \"AKIAABCDEFGHIJKLMNOP\\n\"; open(my $g, \">\", \"out.log\") or die; print $g \"x\\n\";'";
}

TEST_F(HostileJobTest, ATreeDeeperThanThePathLimit) {
  job j = makeJob("d1", {{"deep", deepTreeScript("deep")}});
  j.pipelineId = "p-deep";
  j.cachePaths = {"deep"};
  j.artifactPaths = {"deep/**/*.log"};
  ASSERT_TRUE(runWithin(j, 120s));
  json done = complete("d1");
  EXPECT_EQ(done["status"], "PASSED") << done["error"];
  expectSoundState("deep tree", {"p-deep"});

  // The next job restores it, and the gate walks it.
  job again = makeJob(
      "d2", {{"", "perl -e 'chdir \"deep\" or die; for (1..24) { chdir \"d\" x 250 or die } -f \"out.log\" or die'"}});
  again.pipelineId = "p-deep";
  again.cachePaths = {"deep"};
  ASSERT_TRUE(runWithin(again, 120s));
  EXPECT_EQ(complete("d2")["status"], "PASSED") << complete("d2")["error"];
  expectSoundState("deep tree restored", {"p-deep"});

  // The gate over such a tree, directly.
  std::string root = dir.str() + "/gate-root";
  fs::create_directories(root);
  test::shellOutput("cd " + root + " && " + deepTreeScript("deep"));
  std::vector<finding> found = scanSecrets(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rule, "AWS Access Key");
  EXPECT_GT(found[0].file.size(), 4096u);
  EXPECT_OK(removeTree(root)) << "removeTree of a deep tree";
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(HostileJobTest, FileNamesWithLineFeeds) {
  test::pushToOrigin(
      dir.str(), "printf 'x\\n' > \"$(printf 'bad\\nname.pem')\" && printf 'y\\n' > \"$(printf 'two\\nlines.txt')\"");
  job j = makeJob("n1", {{"", "ls >/dev/null"}});
  j.artifactPaths = {"*.txt"};
  ASSERT_TRUE(runWithin(j, 60s));
  EXPECT_EQ(complete("n1")["status"], "PASSED") << complete("n1")["error"];
  auto stored = artifacts(*plane, "n1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "two\nlines.txt");

  job gated = makeJob("n2", {{"", "true"}});
  gated.secretGate = true;
  ASSERT_TRUE(runWithin(gated, 60s));
  json done = complete("n2");
  EXPECT_EQ(done["status"], "FAILED");
  ASSERT_TRUE(done["secretFindings"].is_array());
  EXPECT_EQ(done["secretFindings"][0]["file"], "bad\nname.pem");
  expectSoundState("line feeds");
}

TEST_F(HostileJobTest, StepsThatMisbehaveWithTheirOutput) {
  std::string pidFile = dir.str() + "/bg.pid";
  struct tc {
    std::string name;
    std::string script;
    std::vector<std::string> inLog;
    std::vector<std::string> notInLog;
    std::chrono::seconds limit;
    size_t logBound = 1u << 20;
  };
  std::vector<tc> cases = {
      // Cut at the longest line the log keeps, with a marker; what follows is logged.
      {"10 MiB line",
       "head -c 10485760 /dev/zero | tr '\\0' a; echo; echo out-after; echo err-after >&2",
       {"\n" + std::string(1048575, 'a') +
        "\n[Ferrolux] line of 10485760 bytes cut at 1048575\nout-after\nerr-after\n"},
       {std::string(1048576, 'a')},
       30s,
       (1u << 20) + 4096},
      {"stdout closed", "exec >&-; sleep 2; echo done >&2", {"done\n"}, {}, 30s},
      {"child holds the pipes", "sleep 100 & echo $! > " + pidFile + "; echo parent-done", {"parent-done\n"}, {}, 30s},
  };
  int n = 0;
  for (const auto& c : cases) {
    job j = makeJob("o" + std::to_string(++n), {{"s", c.script}, {"next", "echo next-step"}});
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runWithin(j, c.limit)) << c.name << " hangs";
    auto took = std::chrono::steady_clock::now() - started;
    json done = complete(j.buildId);
    EXPECT_EQ(done["status"], "PASSED") << c.name << ": " << done["error"];
    std::string log = logText(*plane, j.buildId);
    for (auto& want : c.inLog) EXPECT_NE(log.find(want), std::string::npos) << c.name << "\n" << log.substr(0, 2000);
    for (auto& no : c.notInLog) EXPECT_EQ(log.find(no), std::string::npos) << c.name;
    EXPECT_NE(log.find("next-step\n"), std::string::npos) << c.name;
    EXPECT_LT(log.size(), c.logBound) << c.name;
    expectSoundState(c.name);
    if (c.name == "child holds the pipes") {
      EXPECT_LT(took, 20s);
      const int pid = test::pidInFile(pidFile);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(test::processEndsWithin(pid, 5s)) << "the step's child outlived the step";
    }
  }
}

}  // namespace
}  // namespace fx
