// The local control plane against a plain HTTP client on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a dev plane together with an HTTP client on its port. A test fills in devPlaneOptions,
// sends messages through post, postJson or chunk, then reads the recorded state from dp with
// functions such as logText or artifacts. cli is declared after dp and so is destroyed first,
// before the server it talks to.
struct plane {
  devPlaneHandle dp;
  std::unique_ptr<httplib::Client> cli;

  explicit plane(devPlaneOptions opts) {
    // post sends agent-tok unless told otherwise, so this default has to match its default
    // argument.
    if (opts.agentToken.empty()) opts.agentToken = "agent-tok";
    std::string err;
    dp = startDevPlane(std::move(opts), &err);
    if (!dp) throw std::runtime_error(err);
    cli = std::make_unique<httplib::Client>("127.0.0.1", port(*dp));
    cli->set_read_timeout(10, 0);
    cli->set_connection_timeout(5, 0);
    cli->set_url_encode(false);  // send the paths and queries exactly as written
  }

  httplib::Result post(const std::string& path, const std::string& body, const std::string& token = "agent-tok",
                       const std::string& type = "application/json") {
    httplib::Headers h;
    // An empty token means no Authorization header at all, which differs from sending a wrong one.
    // The result tests false when no reply came, so callers check it before reading the status.
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return cli->Post(path.c_str(), h, body, type.c_str());
  }
  // Always sends the default token. A failed request records a test failure and gives null rather
  // than stopping the test, since fatal assertions need a void function. An empty body also gives
  // null, while a body that is not JSON makes json::parse throw.
  json postJson(const std::string& path, const json& body, int wantStatus = 200) {
    auto r = post(path, body.dump());
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, wantStatus) << path << " " << r->body;
    return r->body.empty() ? json() : json::parse(r->body);
  }
  // id goes into the path unescaped, and the client does not encode it either, so an id with a
  // space or slash must be passed already percent-encoded.
  void chunk(const std::string& id, int seq, const std::string& text) {
    postJson("/api/agents/jobs/" + id + "/logs", {{"seq", seq}, {"text", text}});
  }
};

TEST(DevPlaneTest, registerChecksTheRegistrationTokenAndHandsOutTheAgentToken) {
  devPlaneOptions o;
  o.registrationToken = "reg-123";
  plane p(o);
  auto bad = p.post("/api/agents/register", R"({"labels":[],"name":"n","os":"linux/amd64","registrationToken":"nope"})",
                    "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  EXPECT_TRUE(json::parse(bad->body).contains("error"));

  auto good = p.post("/api/agents/register",
                     R"({"labels":["linux"],"name":"n","os":"linux/amd64","registrationToken":"reg-123"})", "");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(json::parse(good->body), (json{{"token", "agent-tok"}}));
}

TEST(DevPlaneTest, everyMessageButRegisterNeedsTheAgentToken) {
  plane p(devPlaneOptions{});
  for (std::string path : {"/api/agents/heartbeat", "/api/agents/jobs/claim", "/api/agents/jobs/b1/logs",
                           "/api/agents/jobs/b1/complete", "/api/agents/jobs/b1/artifacts?name=x"}) {
    for (std::string token : {"", "wrong"}) {
      auto r = p.post(path, "{}", token);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 401) << path << " token=" << token;
    }
  }
  // A 401 must come before anything is stored, so the refused complete and artifact messages leave
  // no trace.
  EXPECT_TRUE(completions(*p.dp, "b1").empty());
  EXPECT_TRUE(artifacts(*p.dp, "b1").empty());
  auto hb = p.post("/api/agents/heartbeat", R"({"cpuPercent":0,"ramPercent":0})");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->status, 200);
}

TEST(DevPlaneTest, claimHandsOutJobsInOrderThenNothing) {
  devPlaneOptions o;
  o.jobs = {json{{"buildId", "b1"}, {"buildNumber", 1}}, json{{"buildId", "b2"}, {"buildNumber", 2}}};
  plane p(o);
  EXPECT_EQ(p.postJson("/api/agents/jobs/claim", json::object())["buildId"], "b1");
  EXPECT_EQ(p.postJson("/api/agents/jobs/claim", json::object())["buildId"], "b2");
  auto none = p.post("/api/agents/jobs/claim", "{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_TRUE(none->body.empty());

  // Handing out both jobs is not enough: the wait needs a complete message for each, whatever its
  // status, as the FAILED report of b2 shows. A timeout of 0ms just asks for the current state.
  EXPECT_FALSE(waitLastJobComplete(*p.dp, 0ms));
  p.postJson("/api/agents/jobs/b1/complete", {{"status", "PASSED"}});
  EXPECT_FALSE(waitLastJobComplete(*p.dp, 0ms));
  p.postJson("/api/agents/jobs/b2/complete", {{"status", "FAILED"}});
  EXPECT_TRUE(waitLastJobComplete(*p.dp, 1s));
}

TEST(DevPlaneTest, logsAreAssembledAndPrintedInSeqOrderAcrossGapsAndRepeats) {
  std::ostringstream printed;
  devPlaneOptions o;
  o.logOut = &printed;
  plane p(o);
  p.chunk("b1", 0, "zero\n");
  p.chunk("b1", 2, "two\n");  // out of order
  p.chunk("b1", 1, "one\n");
  p.chunk("b1", 1, "one\n");                     // a retry of an accepted chunk
  p.chunk("b1", 4, "four\n");                    // 3 was given up by the sender
  EXPECT_EQ(printed.str(), "zero\none\ntwo\n");  // four waits for the gap
  // Completion prints whatever is still held back, so chunk 4 comes out although 3 never arrived.
  p.postJson("/api/agents/jobs/b1/complete", {{"status", "PASSED"}});
  EXPECT_EQ(printed.str(), "zero\none\ntwo\nfour\n");

  // logText sorts by seq and uses each chunk once, whereas logChunks keeps every arrival in order,
  // including the repeated chunk 1.
  EXPECT_EQ(logText(*p.dp, "b1"), "zero\none\ntwo\nfour\n");
  std::vector<std::pair<std::int64_t, std::string>> arrival = {
      {0, "zero\n"}, {2, "two\n"}, {1, "one\n"}, {1, "one\n"}, {4, "four\n"}};
  EXPECT_EQ(logChunks(*p.dp, "b1"), arrival);
  EXPECT_EQ(logText(*p.dp, "other"), "");
}

TEST(DevPlaneTest, aLongGapIsSkippedWhenLaterChunksPileUp) {
  std::ostringstream printed;
  devPlaneOptions o;
  o.logOut = &printed;
  plane p(o);
  // Chunk 0 is missing. A single chunk behind a gap is held, as the previous test shows, but by
  // the time four have piled up the gap is given up and all four are printed.
  for (int seq : {1, 2, 3, 4}) p.chunk("b1", seq, std::to_string(seq) + "\n");
  EXPECT_EQ(printed.str(), "1\n2\n3\n4\n");
  p.chunk("b1", 0, "0\n");  // arrives late: printed rather than lost
  EXPECT_EQ(printed.str(), "1\n2\n3\n4\n0\n");
  // The printed stream cannot be reordered afterwards, but logText still sorts, so 0 comes first
  // here and last above.
  EXPECT_EQ(logText(*p.dp, "b1"), "0\n1\n2\n3\n4\n");
}

TEST(DevPlaneTest, cancelIsAskedFromTheNthDistinctChunkOn) {
  devPlaneOptions o;
  // The limit counts distinct seq values of one build: seq 0 sent twice counts as one, seq 1 makes
  // two and turns cancel on, and it stays on for seq 2. b2 has no entry and is not cancelled.
  o.cancelAfterChunks["b1"] = 2;
  plane p(o);
  auto cancelOf = [&](const std::string& id, int seq) {
    return p.postJson("/api/agents/jobs/" + id + "/logs", {{"seq", seq}, {"text", "x\n"}})["cancel"];
  };
  EXPECT_EQ(cancelOf("b1", 0), false);
  EXPECT_EQ(cancelOf("b1", 0), false);  // the same chunk again is still the first
  EXPECT_EQ(cancelOf("b1", 1), true);
  EXPECT_EQ(cancelOf("b1", 2), true);
  EXPECT_EQ(cancelOf("b2", 0), false);
}

TEST(DevPlaneTest, malformedBodiesAreRefusedAndNotRecorded) {
  plane p(devPlaneOptions{});
  struct bad {
    std::string path, body;
  } cases[] = {
      {"/api/agents/jobs/b1/logs", "{\"seq\":0,"},
      {"/api/agents/jobs/b1/logs", R"({"seq":1.5,"text":"x\n"})"},
      {"/api/agents/jobs/b1/logs", R"({"seq":0,"text":7})"},
      {"/api/agents/jobs/b1/complete", ""},
      {"/api/agents/jobs/b1/complete", "[]"},
      {"/api/agents/jobs/b1/yaml", R"({"yaml":null})"},
      {"/api/agents/heartbeat", "nope"},
      {"/api/agents/jobs/claim", ""},
  };
  // These go out with the valid token, so the 400 comes from the body check and not from
  // authorization. Even claim, whose body carries nothing, is refused when the body is empty.
  for (const auto& c : cases) {
    auto r = p.post(c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 400) << c.path << " " << c.body;
  }
  EXPECT_TRUE(logChunks(*p.dp, "b1").empty());
  EXPECT_TRUE(completions(*p.dp, "b1").empty());
  auto unknown = p.post("/api/agents/jobs/b1/nothing", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST(DevPlaneTest, completeMessagesAreRecordedAndPrinted) {
  std::ostringstream events;
  devPlaneOptions o;
  o.eventOut = &events;
  plane p(o);
  json body = {{"commitSha", "abc"},
               {"error", "step 1 (build) failed: exit status 2"},
               {"secretFindings", json::array({{{"file", "a/b.env"}, {"rule", "AWS key"}, {"line", 3}}})},
               {"status", "FAILED"}};
  p.postJson("/api/agents/jobs/b1/complete", body);
  p.postJson("/api/agents/jobs/b1/complete", body);  // a retried report
  ASSERT_EQ(completions(*p.dp, "b1").size(), 2u);
  EXPECT_EQ(completions(*p.dp, "b1")[0], body);
  EXPECT_NE(events.str().find("== build b1 finished: FAILED step 1 (build) failed: exit status 2\n"),
            std::string::npos);
  EXPECT_NE(events.str().find("finding: a/b.env:3 AWS key"), std::string::npos);
}

TEST(DevPlaneTest, theBuildIdSegmentIsPercentDecoded) {
  devPlaneOptions o;
  o.pipelineReplies["b 1/x"] = json{{"image", "alpine"}, {"steps", json::array({{{"name", "s"}, {"run", "true"}}})}};
  plane p(o);
  // The path is split before decoding: %2F becomes a slash inside the id b 1/x and does not start
  // a new segment, so the logs action is still recognised.
  p.chunk("b%201%2Fx", 0, "hi\n");
  EXPECT_EQ(logText(*p.dp, "b 1/x"), "hi\n");
  json parsed = p.postJson("/api/agents/jobs/b%201%2Fx/yaml", {{"yaml", "steps: []\n"}});
  EXPECT_EQ(parsed["parsed"]["image"], "alpine");
  // No pipeline reply is set for this id, so the answer is 204, but the file is recorded all the
  // same, even when its text is empty.
  auto none = p.post("/api/agents/jobs/other/yaml", R"({"yaml":""})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(pipelineFiles(*p.dp, "b 1/x"), std::vector<std::string>{"steps: []\n"});
  EXPECT_EQ(pipelineFiles(*p.dp, "other"), std::vector<std::string>{""});
}

TEST(DevPlaneTest, artifactsStayInsideTheArtifactFolderWhateverTheirNames) {
  test::tempDir root;
  namespace fs = std::filesystem;
  devPlaneOptions o;
  // art sits one level below the temporary folder, so a file that climbs out of it with a single
  // .. lands in root, where the directory checks at the end would find it.
  o.artifactDir = (std::filesystem::path(root.path) / "art").string();
  plane p(o);
  // query is what goes over the wire and sentName its decoded form. The six b1 rows come first, so
  // that stored[i] can be compared with uploads[i].
  struct upload {
    std::string id, query, sentName;
  } uploads[] = {
      {"b1", "name=my+app.zip", "my app.zip"},
      {"b1", "name=..%2Fx", "../x"},
      {"b1", "name=a%2Fb", "a/b"},
      {"b1", "name=..", ".."},
      {"b1", "name=%2Fetc%2Fpasswd", "/etc/passwd"},
      {"b1", "name=my+app.zip", "my app.zip"},  // same name again: kept beside the first
      {"..%2F..%2Fescape", "name=y", "y"},
  };
  for (const auto& u : uploads) {
    auto r = p.post("/api/agents/jobs/" + u.id + "/artifacts?" + u.query, "bytes of " + u.sentName, "agent-tok",
                    "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << u.query;
  }
  auto stored = artifacts(*p.dp, "b1");
  ASSERT_EQ(stored.size(), 6u);
  std::set<std::string> paths;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].name, uploads[i].sentName);
    fs::path f = stored[i].path;
    // The parent must be exactly art/b1: a name such as a/b may not create a subfolder, and
    // /etc/passwd may not replace the folder.
    EXPECT_EQ(f.parent_path(), std::filesystem::path(root.path) / "art" / "b1") << f;
    std::ifstream in(f, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "bytes of " + uploads[i].sentName);
    paths.insert(f.string());
  }
  EXPECT_EQ(paths.size(), 6u);  // nothing overwrote anything
  auto escaped = artifacts(*p.dp, "../../escape");
  ASSERT_EQ(escaped.size(), 1u);
  // The decoded id ../../escape must be turned into one folder name directly under art, so the
  // file's grandparent is art.
  EXPECT_EQ(fs::path(escaped[0].path).parent_path().parent_path(), std::filesystem::path(root.path) / "art");

  // Nothing was written anywhere but under the artifact folder.
  for (const auto& e : fs::directory_iterator(root.path)) EXPECT_EQ(e.path().filename(), "art");
  for (const auto& e : fs::directory_iterator(std::filesystem::path(root.path) / "art"))
    EXPECT_TRUE(e.is_directory()) << e.path();

  auto missing = p.post("/api/agents/jobs/b1/artifacts", "x", "agent-tok", "application/octet-stream");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
}

TEST(DevPlaneTest, artifactsWithoutAFolderStayInMemory) {
  plane p(devPlaneOptions{});
  // The length is given because the text starts with a zero byte, where a plain C string would end
  // and leave bytes empty.
  std::string bytes("\0\x01\xff binary", 10);
  auto r = p.post("/api/agents/jobs/b1/artifacts?name=out.bin", bytes, "agent-tok", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  auto stored = artifacts(*p.dp, "b1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].bytes, bytes);
  EXPECT_EQ(stored[0].size, bytes.size());
  EXPECT_TRUE(stored[0].path.empty());
}

TEST(DevPlaneTest, anOverrideAnswersItsOwnWayAndRequestsAreRecorded) {
  plane p(devPlaneOptions{});
  // Returning nullopt hands the request to the usual handling; a devReply takes its place, and
  // anything it does not set keeps the field's default.
  setOverride(*p.dp, [](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path == "/api/agents/jobs/claim") return devReply{500, "", "", {}, 0, false, false};
    if (r.path == "/api/agents/heartbeat") {
      devReply slow;
      slow.body = R"({"late":true})";
      slow.delayMs = 200;
      return slow;
    }
    return std::nullopt;
  });
  auto claim = p.post("/api/agents/jobs/claim", "{}");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->status, 500);
  EXPECT_TRUE(claim->body.empty());

  auto before = std::chrono::steady_clock::now();
  auto hb = p.post("/api/agents/heartbeat", "{}", "");  // the override answers before any auth
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->body, R"({"late":true})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);

  auto reqs = requests(*p.dp);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/agents/jobs/claim");
  EXPECT_EQ(reqs[0].replyStatus, 500);
  EXPECT_EQ(findHeader(reqs[0], "authorization"), "Bearer agent-tok");
  EXPECT_EQ(findHeader(reqs[1], "Authorization"), std::nullopt);
  // A request that arrived before the call counts too, so this one need not wait. The /nowhere
  // wait has no match and must run out its 50ms.
  EXPECT_TRUE(waitForRequest(
      *p.dp, [](const recordedRequest& r) { return r.path == "/api/agents/heartbeat"; }, 1s));
  EXPECT_FALSE(waitForRequest(
      *p.dp, [](const recordedRequest& r) { return r.path == "/nowhere"; }, 50ms));
}

TEST(DevPlaneTest, aReplyLostAfterHandlingStillRecordsTheChunk) {
  plane p(devPlaneOptions{});
  setOverride(*p.dp, [](const recordedRequest&) -> std::optional<devReply> {
    devReply lost;
    // handleAsUsual runs the normal handler, so the chunk is stored, and resetConnection then
    // spoils the reply. To a sender this looks like a failed upload, and a retry would repeat a
    // stored chunk.
    lost.handleAsUsual = true;
    lost.resetConnection = true;
    return lost;
  });
  auto r = p.post("/api/agents/jobs/b1/logs", R"({"seq":0,"text":"a\n"})");
  EXPECT_FALSE(r && r->status == 200 && !r->body.empty()) << "the client must not see a whole reply";
  EXPECT_EQ(logText(*p.dp, "b1"), "a\n");
  auto reqs = requests(*p.dp);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].query, "");
}

TEST(DevPlaneTest, stopCutsAPendingSlowReplyShort) {
  auto p = std::make_unique<plane>(devPlaneOptions{});
  setOverride(*p->dp, [](const recordedRequest&) -> std::optional<devReply> {
    devReply slow;
    slow.delayMs = 60000;
    return slow;
  });
  // The post blocks until the reply comes or the connection ends, so it needs its own thread; its
  // result does not matter here.
  std::thread client([&] { p->post("/api/agents/heartbeat", "{}"); });
  // Stopping before the request has arrived would prove nothing, as no delayed reply would be
  // pending yet.
  ASSERT_TRUE(waitForRequest(
      *p->dp, [](const recordedRequest&) { return true; }, 5s));
  auto before = std::chrono::steady_clock::now();
  stopDevPlane(*p->dp);
  // 30s lies between a prompt stop and the full 60s delay, so a slow machine passes but waiting
  // out the delay fails.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  client.join();
}

TEST(DevPlaneTest, onlyLoopbackAddressesAreServed) {
  struct hostCase {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},    {"127.1.2.3", true}, {"localhost", true}, {"::1", true},
               {"[::1]", true},        {"0.0.0.0", false},  {"10.0.0.1", false}, {"128.0.0.1", false},
               {"127.0.0.256", false}, {"127.0.0", false},  {"", false},         {"LOCALHOST", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  devPlaneOptions o;
  o.host = "0.0.0.0";
  std::string err;
  EXPECT_FALSE(startDevPlane(o, &err));
  EXPECT_NE(err.find("loopback"), std::string::npos);
}

TEST(DevPlaneTest, jobsFilesComeInTwoForms) {
  test::tempDir dir;
  // The temporary stream is closed at the end of its statement, so the text is written out before
  // the path is handed to loadJobsFile.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(std::filesystem::path(dir.path) / name) << text;
    return (std::filesystem::path(dir.path) / name).string();
  };
  devPlaneOptions a;
  // loadJobsFile returns the error text, so an empty string means success. A bare array holds just
  // jobs; the object form can also set pipelineReplies and cancelAfterChunks.
  EXPECT_EQ(loadJobsFile(write("a.json", R"([{"buildId":"b1"},{"buildId":"b2"}])"), a), "");
  ASSERT_EQ(a.jobs.size(), 2u);
  EXPECT_EQ(a.jobs[1]["buildId"], "b2");

  devPlaneOptions b;
  EXPECT_EQ(
      loadJobsFile(
          write("b.json",
                R"({"jobs":[{"buildId":"b1"}],"pipelineReplies":{"b1":{"image":"x"}},"cancelAfterChunks":{"b1":3}})"),
          b),
      "");
  EXPECT_EQ(b.jobs.size(), 1u);
  EXPECT_EQ(b.pipelineReplies["b1"]["image"], "x");
  EXPECT_EQ(b.cancelAfterChunks["b1"], 3);

  // In turn: not JSON, jobs that is not an array, a job that is not an object, and a count given
  // as a string.
  for (std::string bad : {"not json", R"({"jobs":{}})", R"([1])", R"({"cancelAfterChunks":{"b1":"3"}})"}) {
    devPlaneOptions c;
    EXPECT_NE(loadJobsFile(write("c.json", bad), c), "") << bad;
  }
  devPlaneOptions d;
  EXPECT_NE(loadJobsFile((std::filesystem::path(dir.path) / "missing.json").string(), d), "");
}

TEST(DevPlaneTest, safeFileNamesNeverLeaveTheFolder) {
  // The length 5 keeps the zero byte inside the last name; without it the string would end at nul.
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "", "../x", "a/b", "a\\b", "/abs", std::string("nul\0x", 5)}) {
    std::string s = safeFileName(name);
    EXPECT_EQ(s.find('/'), std::string::npos) << name;
    EXPECT_EQ(s.find('\\'), std::string::npos) << name;
    EXPECT_EQ(s.find('\0'), std::string::npos) << name;
    EXPECT_NE(s, "..");
    EXPECT_NE(s, ".");
    EXPECT_FALSE(s.empty());
  }
  EXPECT_EQ(safeFileName("report.tar.gz"), "report.tar.gz");
}

}  // namespace
}  // namespace fx
