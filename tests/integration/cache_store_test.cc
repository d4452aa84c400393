// The shared tier of the build cache against a real S3 server (Swift with s3api, started by
// scripts/ci-s3.sh; skipped without it): real agents with state folders of their own share a cache
// path through the store; a wrong secret key, a server that goes away mid-download and a hostile
// object each cost one log line and never the build; the S3 client's multipart uploads of one key
// at the same time leave one whole object, and a body still being written goes up whole, its parts
// sent as they fill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "devplane/devplane.h"
#include "plane/settings.h"
#include "platform/text/text.h"
#include "support/agent_harness.h"
#include "support/archive_fixture.h"
#include "support/expect_ok.h"
#include "support/job_repo.h"
#include "support/s3_store.h"
#include "support/temp_dir.h"
#include "workspace/cache_store.h"
#include "workspace/s3_client.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

#define REQUIRE_STORE(st)                                      \
  std::string skipWhy;                                         \
  const std::optional<storeSettings> st = testStore(&skipWhy); \
  if (!st) GTEST_SKIP() << skipWhy

struct jobOutcome {
  std::string status;
  std::string log;       // the build log
  std::string agentLog;  // standard error
  long peakKiB = 0;      // the agent's peak resident memory after the job (VmHWM)
};

long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One agent (shell executor, the shared tier at endpoint) runs the jobs in turn; one outcome per job.
std::vector<jobOutcome> runJobs(const std::string& home, const std::string& stateDir, const storeSettings& st,
                                const std::vector<json>& jobs, const std::vector<std::string>& extraArgs = {},
                                const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
  devPlaneOptions opts;
  opts.registrationToken = "reg-store";
  opts.jobs = jobs;
  devPlaneHandle plane = startDevPlane(std::move(opts));
  EXPECT_TRUE(plane);
  if (!plane) return {};
  std::vector<std::string> env = minimalEnvironment(home);
  setEnv(env, "AWS_ACCESS_KEY_ID", st.accessKey);
  setEnv(env, "AWS_SECRET_ACCESS_KEY", st.secretKey);
  for (const auto& [k, v] : extraEnv) setEnv(env, k, v);
  std::vector<std::string> args = {"-url",
                                   baseUrl(*plane),
                                   "-state-dir",
                                   stateDir,
                                   "-executor",
                                   "shell",
                                   "-registration-token",
                                   "reg-store",
                                   "-cache-s3-endpoint",
                                   st.endpoint,
                                   "-cache-s3-bucket",
                                   st.bucket,
                                   "-cache-s3-region",
                                   st.region};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto agent = startAgent(args, env);
  EXPECT_TRUE(agent);
  std::vector<jobOutcome> out;
  for (const json& j : jobs) {
    const std::string id = j.at("buildId");
    jobOutcome o;
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (completions(*plane, id).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    auto done = completions(*plane, id);
    if (!done.empty()) o.status = done[0].value("status", "");
    o.log = logText(*plane, id);
    o.peakKiB = peakResidentKiB(agent->pid);
    out.push_back(o);
  }
  killChild(*agent);
  const std::string agentLog = logText(*agent);
  for (auto& o : out) o.agentLog = agentLog;
  return out;
}

json cacheJob(const std::string& repo, const std::string& pipeline, const std::string& path,
              const std::string& script) {
  return json{{"buildId", uniqueName("b")},
              {"buildNumber", 1},
              {"pipelineName", "shared"},
              {"pipelineId", pipeline},
              {"repoUrl", repo},
              {"branch", "main"},
              {"cachePaths", {path}},
              {"steps", json::array({{{"name", "s"}, {"run", script}}})}};
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CacheStoreTest, TwoAgentsShareACachePathWithModesLinksAndEmptyFolders) {
  REQUIRE_STORE(st);
  tempDir dir;
  const std::string repo = test::makeOriginRepo(dir.str());
  const std::string pipeline = uniqueName("share");
  const std::string save =
      "mkdir -p node_modules/pkg/bin node_modules/.bin node_modules/empty/deeper\n"
      "printf '#!/bin/sh\\necho tool-ran\\n' > node_modules/pkg/bin/cli.js && chmod 755 node_modules/pkg/bin/cli.js\n"
      "echo 'module.exports = 1' > node_modules/pkg/index.js && chmod 640 node_modules/pkg/index.js\n"
      "ln -s ../pkg/bin/cli.js node_modules/.bin/cli\n"
      "env | grep -q '^AWS_[A-Z_]*=.' && echo CREDENTIALS-IN-STEP || echo no-credentials-in-step\n";
  auto a = runJobs(dir.str(), dir.str() + "/state-a", *st, {cacheJob(repo, pipeline, "node_modules", save)});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].status, "PASSED") << a[0].log << a[0].agentLog;
  EXPECT_TRUE(contains(a[0].log, "[Cache] Saved node_modules\n")) << a[0].log;
  EXPECT_TRUE(contains(a[0].log, "[Cache] Uploaded node_modules (")) << a[0].log;
  EXPECT_TRUE(contains(a[0].log, "no-credentials-in-step\n")) << a[0].log;

  // The second agent reads its credentials from a file, which its step prints: masked.
  const std::string creds = dir.str() + "/credentials";
  std::ofstream(creds) << "[default]\naws_access_key_id = " << st->accessKey
                       << "\naws_secret_access_key = " << st->secretKey << "\n";
  // The step sees the tree as the first build left it: it runs the tool through its link.
  const std::string restore =
      "cat node_modules/pkg/index.js\n"
      "node_modules/.bin/cli\n"
      "stat -c 'mode %a %n' node_modules/pkg/bin/cli.js node_modules/pkg/index.js\n"
      "echo \"link $(readlink node_modules/.bin/cli)\"\n"
      "echo \"empty $(find node_modules/empty -type d -empty)\"\n"
      "cat " +
      creds +
      "\n"
      "env | grep -q '^AWS_[A-Z_]*=.' && echo CREDENTIALS-IN-STEP || echo no-credentials-in-step\n";
  const std::string stateB = dir.str() + "/state-b";
  auto b = runJobs(dir.str(), stateB, *st, {cacheJob(repo, pipeline, "node_modules", restore)},
                   {"-cache-s3-credentials-file", creds}, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].status, "PASSED") << b[0].log << b[0].agentLog;
  EXPECT_TRUE(contains(b[0].log, "[Cache] Downloaded node_modules (")) << b[0].log;
  EXPECT_TRUE(contains(b[0].log, "[Cache] Restored node_modules\n")) << b[0].log;
  EXPECT_TRUE(contains(b[0].log, "module.exports = 1\n")) << b[0].log;
  for (const char* line :
       {"tool-ran\n", "mode 755 node_modules/pkg/bin/cli.js\n", "mode 640 node_modules/pkg/index.js\n",
        "link ../pkg/bin/cli.js\n", "empty node_modules/empty/deeper\n"})
    EXPECT_TRUE(contains(b[0].log, line)) << line << " in\n" << b[0].log;
  EXPECT_TRUE(contains(b[0].log, "aws_secret_access_key = ***\n")) << b[0].log;
  EXPECT_FALSE(contains(b[0].log, st->secretKey)) << b[0].log;
  EXPECT_FALSE(contains(b[0].agentLog, st->secretKey)) << b[0].agentLog;
  EXPECT_TRUE(contains(b[0].log, "no-credentials-in-step\n")) << b[0].log;

  // The entry the second agent unpacked into its local cache.
  const fs::path entry = fs::path(stateB) / "cache" / pipeline / "node_modules";
  EXPECT_EQ(modeOf(entry / "pkg" / "bin" / "cli.js"), 0755u);
  EXPECT_EQ(modeOf(entry / "pkg" / "index.js"), 0640u);
  ASSERT_TRUE(fs::is_symlink(entry / ".bin" / "cli"));
  EXPECT_EQ(fs::read_symlink(entry / ".bin" / "cli"), "../pkg/bin/cli.js");
  EXPECT_TRUE(fs::is_directory(entry / "empty" / "deeper"));
  EXPECT_TRUE(fs::is_empty(entry / "empty" / "deeper"));
}

TEST(CacheStoreTest, AWrongSecretKeyIsOneLogLineAndTheBuildPasses) {
  REQUIRE_STORE(st);
  tempDir dir;
  const std::string repo = test::makeOriginRepo(dir.str());
  storeSettings wrong = *st;
  wrong.secretKey = "not-the-secret-key";
  auto r = runJobs(dir.str(), dir.str() + "/state", wrong,
                   {cacheJob(repo, uniqueName("wrong"), "deps", "mkdir -p deps && echo x > deps/x && echo step-ran")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "PASSED") << r[0].log << r[0].agentLog;
  EXPECT_TRUE(contains(r[0].log, "step-ran\n")) << r[0].log;
  EXPECT_TRUE(contains(r[0].log, "[Cache] Saved deps\n")) << r[0].log;
  const std::vector<std::string> lines = {"[Cache] Shared cache: download of deps failed: ",
                                          "[Cache] Shared cache: upload of deps failed: "};
  for (const auto& line : lines) {
    const size_t at = r[0].log.find(line);
    ASSERT_NE(at, std::string::npos) << r[0].log;
    const std::string whole = r[0].log.substr(at, r[0].log.find('\n', at) - at);
    EXPECT_TRUE(contains(whole, "status 403 SignatureDoesNotMatch")) << whole;
    EXPECT_EQ(r[0].log.find(line, at + 1), std::string::npos) << "more than one line: " << r[0].log;
  }
  EXPECT_FALSE(contains(r[0].log, "not-the-secret-key")) << r[0].log;
  EXPECT_FALSE(contains(r[0].log, "[Cache] Downloaded")) << r[0].log;
  EXPECT_FALSE(contains(r[0].log, "[Cache] Uploaded")) << r[0].log;
}

TEST(CacheStoreTest, AServerGoneMidDownloadLeavesTheLocalTreeClean) {
  REQUIRE_STORE(st);
  tempDir dir;
  const std::string repo = test::makeOriginRepo(dir.str());
  const std::string pipeline = uniqueName("cut");
  // Incompressible, so that the object is several MB and the cut falls inside its body.
  auto a = runJobs(dir.str(), dir.str() + "/state-a", *st,
                   {cacheJob(repo, pipeline, "deps",
                             "mkdir -p deps/sub && head -c 6000000 /dev/urandom > deps/sub/blob")});
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(contains(a[0].log, "[Cache] Uploaded deps (")) << a[0].log;

  auto relay = startRelay(st->endpoint, 1 << 20);
  ASSERT_TRUE(relay);
  storeSettings viaRelay = *st;
  viaRelay.endpoint = relayEndpoint(*relay);
  const std::string stateB = dir.str() + "/state-b";
  auto b = runJobs(dir.str(), stateB, viaRelay,
                   {cacheJob(repo, pipeline, "deps", "ls -a ..; test -e deps && echo HAVE-DEPS || echo NO-DEPS")});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(relay->cut.load());
  EXPECT_EQ(b[0].status, "PASSED") << b[0].log << b[0].agentLog;
  EXPECT_TRUE(contains(b[0].log, "[Cache] Shared cache: download of deps failed: ")) << b[0].log;
  EXPECT_TRUE(contains(b[0].log, "NO-DEPS\n")) << b[0].log;
  EXPECT_FALSE(contains(b[0].log, "cache-transfer")) << b[0].log;
  EXPECT_FALSE(contains(b[0].log, "[Cache] Restored")) << b[0].log;
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(stateB) / "cache" / pipeline / "deps")));
}

// An archive in the agent's form (pax, zstd) whose entries climb out through a link.
std::string hostileArchive() {
  return test::makeArchive({{"deps", AE_IFDIR, "", ""},
                            {"deps/ok.txt", AE_IFREG, "", ""},
                            {"deps/out", AE_IFLNK, "../../../../..", ""},
                            {"deps/out/evil", AE_IFREG, "", ""}});
}

s3Body stringBody(const std::string& data, size_t& at) {
  s3Body b;
  b.size = static_cast<int64_t>(data.size());
  b.seek = [&at](int64_t off) {
    at = static_cast<size_t>(off);
    return true;
  };
  b.read = [&data, &at](char* buf, size_t n) -> long long {
    const size_t k = std::min(n, data.size() - at);
    std::copy_n(data.data() + at, k, buf);
    at += k;
    return static_cast<long long>(k);
  };
  return b;
}

TEST(CacheStoreTest, AHostileObjectIsRefusedAndNothingLandsOutside) {
  REQUIRE_STORE(st);
  tempDir dir;
  const std::string repo = test::makeOriginRepo(dir.str());
  const std::string pipeline = uniqueName("hostile");
  const std::string data = hostileArchive();
  size_t at = 0;
  ASSERT_OK(s3PutObject(*st, storeKey(*st, pipeline, "deps"), stringBody(data, at)));

  const std::string state = dir.str() + "/state";
  auto r = runJobs(dir.str(), state, *st,
                   {cacheJob(repo, pipeline, "deps", "test -e deps && echo HAVE-DEPS || echo NO-DEPS")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "PASSED") << r[0].log << r[0].agentLog;
  EXPECT_TRUE(contains(r[0].log,
                       "[Cache] Shared cache: download of deps failed: unpack: refused archive entry "
                       "\"deps/out\": link to \"../../../../..\" leads out of deps\n"))
      << r[0].log;
  EXPECT_TRUE(contains(r[0].log, "NO-DEPS\n")) << r[0].log;
  for (auto it = fs::recursive_directory_iterator(dir.str()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_NE(it->path().filename(), "evil") << it->path();
    EXPECT_NE(it->path().filename(), "out") << it->path();
  }
  EXPECT_FALSE(fs::exists(fs::path(state) / "cache" / pipeline / "deps"));
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

TEST(CacheStoreTest, TwoMultipartUploadsOfOneKeyAtOnceLeaveOneWholeObject) {
  REQUIRE_STORE(st);
  s3Limits lim;
  lim.partSize = 5 << 20;  // the smallest part: three parts each
  const std::string key = uniqueName("race") + "/deps.tar.zst";
  const std::string one = randomBytes(12 << 20, 1), two = randomBytes(12 << 20, 2);
  error errOne, errTwo;
  {
    size_t atOne = 0, atTwo = 0;
    const s3Body bodyOne = stringBody(one, atOne), bodyTwo = stringBody(two, atTwo);
    std::thread t1([&] { errOne = s3PutObject(*st, key, bodyOne, lim); });
    std::thread t2([&] { errTwo = s3PutObject(*st, key, bodyTwo, lim); });
    t1.join();
    t2.join();
  }
  EXPECT_OK(errOne);
  EXPECT_OK(errTwo);
  std::string got;
  result<s3Download> r = s3GetObject(*st, key, [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  ASSERT_OK(r.err);
  ASSERT_TRUE(r.value.found);
  EXPECT_TRUE(got == one || got == two) << "an object of " << got.size() << " bytes that is neither upload";
  EXPECT_OK(s3DeleteObject(*st, key));
  result<s3Download> gone = s3GetObject(*st, key, [](const char*, size_t) { return true; });
  EXPECT_OK(gone.err);
  EXPECT_FALSE(gone.value.found);
}

// A body that a writer thread makes available in steps of 1 MiB: after the first 6 MiB it waits
// (a minute at most) until the upload has read 5 MiB, so that only an upload that sends a part
// before the body's end sees the rest at once; failAt ends it there as one that will not be whole.
struct growingBody {
  const std::string* data = nullptr;
  int64_t failAt = -1;
  std::mutex mu;
  std::condition_variable changed;
  int64_t written = 0, readUpTo = 0;
  bool ended = false, failed = false, readBeforeEnd = false;
  size_t at = 0;

  void write() {
    constexpr int64_t step = 1 << 20;
    const int64_t size = static_cast<int64_t>(data->size());
    for (int64_t n = std::min(step, size);; n = std::min(n + step, size)) {
      std::unique_lock lock(mu);
      if (failAt >= 0 && n > failAt) {
        readBeforeEnd = readUpTo > 0;
        failed = ended = true;
        break;
      }
      written = n;
      if (n == size) {
        readBeforeEnd = readUpTo > 0;
        ended = true;
        break;
      }
      changed.notify_all();
      if (n == 6 << 20) changed.wait_for(lock, 60s, [&] { return readUpTo >= (5 << 20); });
    }
    changed.notify_all();
  }

  s3Body body() {
    s3Body b;
    b.ready = [this](int64_t n) {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return ended || written >= n; });
      return failed ? int64_t{-1} : written;
    };
    b.seek = [this](int64_t off) {
      at = static_cast<size_t>(off);
      return true;
    };
    b.read = [this](char* buf, size_t n) -> long long {
      std::lock_guard lock(mu);
      const size_t k = std::min(n, static_cast<size_t>(written) - at);
      std::copy_n(data->data() + at, k, buf);
      at += k;
      readUpTo = std::max(readUpTo, static_cast<int64_t>(at));
      changed.notify_all();
      return static_cast<long long>(k);
    };
    return b;
  }
};

TEST(CacheStoreTest, ABodyStillBeingWrittenGoesUpWholeInPartsAsTheyFill) {
  REQUIRE_STORE(st);
  s3Limits lim;
  lim.partSize = 5 << 20;
  const struct {
    const char* label;
    size_t size;
    int64_t failAt;
    bool readBeforeEnd;  // a part went before the body's end
  } rows[] = {
      {"within one part: one PUT", 3 << 20, -1, false},
      {"three parts", (12 << 20) + 12345, -1, true},
      {"ending on a part's boundary", 10 << 20, -1, true},
      {"failing half-way", 12 << 20, 8 << 20, true},
  };
  unsigned seed = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string key = uniqueName("growing") + "/deps.tar.zst";
    const std::string data = randomBytes(row.size, ++seed);
    growingBody g;
    g.data = &data;
    g.failAt = row.failAt;
    std::thread writer([&] { g.write(); });
    const error err = s3PutObject(*st, key, g.body(), lim);
    writer.join();
    EXPECT_EQ(g.readBeforeEnd, row.readBeforeEnd);
    std::string got;
    result<s3Download> r = s3GetObject(*st, key, [&](const char* d, size_t n) {
      got.append(d, n);
      return true;
    });
    ASSERT_OK(r.err);
    if (row.failAt >= 0) {
      EXPECT_TRUE(err) << "an upload of a body that failed passed";
      EXPECT_FALSE(r.value.found) << "an object of " << got.size() << " bytes";
      continue;
    }
    ASSERT_OK(err);
    ASSERT_TRUE(r.value.found);
    EXPECT_TRUE(got == data) << "an object of " << got.size() << " bytes, not " << data.size();
    EXPECT_OK(s3DeleteObject(*st, key));
  }
}

// A cache path of 1 GB (FERROLUX_TEST_S3_LARGE=1, as scripts/ci-s3.sh runs it): saved by one agent and
// restored by another, neither's peak resident memory grows by more than a few MB over what a job
// with a small cache path took.
TEST(CacheStoreTest, AGigabyteCacheCostsTheAgentOnlyAFewMegabytes) {
  REQUIRE_STORE(st);
  if (::fx::env("FERROLUX_TEST_S3_LARGE", "") != "1") GTEST_SKIP() << "FERROLUX_TEST_S3_LARGE is not 1";
  tempDir dir;
  const std::string repo = test::makeOriginRepo(dir.str());
  const std::string pipeline = uniqueName("large");
  const std::string small = "mkdir -p small && head -c 3000000 /dev/urandom > small/blob";
  const std::string large = "mkdir -p big && head -c 1073741824 /dev/urandom > big/blob";
  auto a = runJobs(dir.str(), dir.str() + "/state-a", *st,
                   {cacheJob(repo, pipeline, "small", small), cacheJob(repo, pipeline, "big", large)});
  ASSERT_EQ(a.size(), 2u);
  ASSERT_TRUE(contains(a[0].log, "[Cache] Uploaded small (")) << a[0].log;
  ASSERT_TRUE(contains(a[1].log, "[Cache] Uploaded big (")) << a[1].log;
  auto b = runJobs(dir.str(), dir.str() + "/state-b", *st,
                   {cacheJob(repo, pipeline, "small", "true"), cacheJob(repo, pipeline, "big", "ls -l big")});
  ASSERT_EQ(b.size(), 2u);
  ASSERT_TRUE(contains(b[0].log, "[Cache] Downloaded small (")) << b[0].log;
  ASSERT_TRUE(contains(b[1].log, "[Cache] Downloaded big (")) << b[1].log;
  ASSERT_TRUE(contains(b[1].log, " 1073741824 ")) << b[1].log;
  const long saveGrowth = a[1].peakKiB - a[0].peakKiB, restoreGrowth = b[1].peakKiB - b[0].peakKiB;
  std::printf("peak resident memory: save %ld KiB -> %ld KiB, restore %ld KiB -> %ld KiB\n", a[0].peakKiB, a[1].peakKiB,
              b[0].peakKiB, b[1].peakKiB);
  EXPECT_LT(saveGrowth, 8 * 1024) << "KiB";
  EXPECT_LT(restoreGrowth, 8 * 1024) << "KiB";
}

}  // namespace
}  // namespace fx::test
