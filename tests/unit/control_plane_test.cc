/*
 * Pins the agent's side of the control-plane protocol: which URLs and redirects it accepts, the
 * exact bytes it sends and how strictly it reads replies. The URL, body and decoder tests call
 * plain functions with no network. The ApiTest cases make real requests: answerAll sets the reply
 * of a recordingPlane, at() points a config to it, api or claim runs, and snapshot returns what
 * arrived. An error tests true on failure, and test::textOf gives its text, empty when there is
 * none.
 */
#include "plane/control_plane.h"

#include <gtest/gtest.h>

#include "agent/lifecycle.h"
#include "support/expect_ok.h"
#include "support/recording_plane.h"

namespace fx {
namespace {

TEST(UrlPolicyTest, AcceptsHttpsAndLoopbackHttpOnly) {
  for (std::string ok : {"https://cp.example.com", "HTTPS://x", "http://localhost:4100", "http://127.0.0.1:4100",
                         "http://[::1]:4100", "HTTP://localhost", "https://cp.example.com/prefix/"}) {
    EXPECT_OK(validateAPIURL(ok)) << ok;
  }
  for (std::string bad : {"http://LOCALHOST", "http://127.0.0.2:4100", "ftp://localhost", "localhost:4100",
                          "http://example.com", "http://localhost.example.com", ""}) {
    error e = validateAPIURL(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(test::textOf(e), "refusing insecure control plane URL \"" + bad + "\": use https://") << bad;
  }
  // Text that does not parse as a URL gives the parser's error, not the policy's.
  error e = validateAPIURL("http://local\nhost");
  ASSERT_TRUE(e);
  EXPECT_EQ(test::textOf(e).find("refusing"), std::string::npos);
}

// Where a control-plane request may be redirected: what -url may be, never from https to http, and a
// redirect that sends the body again only to the same scheme, host and port.
TEST(UrlPolicyTest, RedirectTargets) {
  struct row {
    std::string from, to;
    long status;
    bool repeatsBody;
    std::string refusal;  // "" when followed
  };
  const std::vector<row> table = {
      {"https://cp.example.com/a", "https://cp.example.com/b", 307, true, ""},
      {"https://cp.example.com/a", "https://CP.example.com:443/b", 308, true, ""},
      {"https://cp.example.com/a", "https://mirror.example.net/b", 301, false, ""},
      {"http://127.0.0.1:4100/a", "http://127.0.0.1:4100/b", 307, true, ""},
      {"http://127.0.0.1:4100/a", "http://localhost:4100/b", 302, false, ""},
      {"http://127.0.0.1:4100/a", "https://cp.example.com/b", 303, false, ""},
      {"http://127.0.0.1:4100/a", "http://127.0.0.2:4100/b", 307, true,
       "refusing insecure control plane URL \"http://127.0.0.2:4100/b\": use https://"},
      {"http://127.0.0.1:4100/a", "http://127.0.0.2:4100/b", 301, false,
       "refusing insecure control plane URL \"http://127.0.0.2:4100/b\": use https://"},
      {"https://cp.example.com/a", "http://cp.example.com/b", 301, false,
       "refusing insecure control plane URL \"http://cp.example.com/b\": use https://"},
      {"https://cp.example.com/a", "http://localhost:4100/b", 302, false,
       "302 from https to \"http://localhost:4100/b\""},
      {"https://cp.example.com/a", "https://evil.example.net/b", 307, true,
       "307 would send the request body again to another origin, \"https://evil.example.net/b\""},
      {"https://cp.example.com/a", "https://cp.example.com:8443/b", 308, true,
       "308 would send the request body again to another origin, \"https://cp.example.com:8443/b\""},
      {"http://127.0.0.1:4100/a", "http://localhost:4100/b", 307, true,
       "307 would send the request body again to another origin, \"http://localhost:4100/b\""},
      {"http://127.0.0.1:4100/a", "https://127.0.0.1:4100/b", 307, true,
       "307 would send the request body again to another origin, \"https://127.0.0.1:4100/b\""},
  };
  for (const auto& r : table) {
    error e = checkControlPlaneRedirect(r.from, r.to, r.status, r.repeatsBody);
    EXPECT_EQ(test::textOf(e), r.refusal) << r.from << " -> " << r.to;
  }
}

TEST(MessagesTest, BodiesAreByteExact) {
  // Whole strings are compared, so key order and escaping are fixed too. Empty labels are sent as
  // [], but empty findings in completeBody as null.
  EXPECT_EQ(registerBody({"a", "b"}, "n1", "linux/amd64", "rt"),
            R"({"labels":["a","b"],"name":"n1","os":"linux/amd64","registrationToken":"rt"})");
  EXPECT_EQ(registerBody({}, "n", "linux/amd64", "t"),
            R"({"labels":[],"name":"n","os":"linux/amd64","registrationToken":"t"})");
  EXPECT_EQ(heartbeatBody(), R"({"cpuPercent":0,"ramPercent":0})");
  EXPECT_EQ(claimBody(), "{}");
  std::string logs = "left over";  // appended to
  appendLogsBody(logs, 7, "a<b>&c\n");
  EXPECT_EQ(logs, R"(left over{"seq":7,"text":"a\u003cb\u003e\u0026c\n"})");
  EXPECT_EQ(pipelineFileBody("steps: []\n"), R"({"yaml":"steps: []\n"})");
  EXPECT_EQ(completeBody("abc", "", {}, "PASSED"),
            R"({"commitSha":"abc","error":"","secretFindings":null,"status":"PASSED"})");
  // The raw string needs the delimiter j: the error text ends in (s) followed by a quote, which
  // would close a plain raw literal early.
  EXPECT_EQ(
      completeBody("", "Secret Leak Gate blocked build: 1 finding(s)", {{"config/.env", "Sensitive file committed", 1}},
                   "FAILED"),
      R"j({"commitSha":"","error":"Secret Leak Gate blocked build: 1 finding(s)","secretFindings":[{"file":"config/.env","rule":"Sensitive file committed","line":1}],"status":"FAILED"})j");
}

TEST(MessagesTest, PathsAndUrls) {
  EXPECT_EQ(baseURL("http://h:1///"), "http://h:1");
  EXPECT_EQ(jobPath("b-7.x_y", "/logs"), "/api/agents/jobs/b-7.x_y/logs");
  // The build id must stay a single path segment, so its slash becomes %2F. The ids . and .. are
  // escaped too, since URL handling resolves those as dot segments; three dots have no such
  // meaning and pass unchanged.
  EXPECT_EQ(jobPath("a/b c", "/complete"), "/api/agents/jobs/a%2Fb%20c/complete");
  EXPECT_EQ(jobPath(".", "/complete"), "/api/agents/jobs/%2E/complete");
  EXPECT_EQ(jobPath("..", "/logs"), "/api/agents/jobs/%2E%2E/logs");
  EXPECT_EQ(jobPath("...", "/logs"), "/api/agents/jobs/.../logs");
  // Query values are form-encoded, unlike path segments: a space becomes + here but %20 in
  // jobPath, so a literal + must become %2B.
  EXPECT_EQ(artifactURL("http://h/p//", "b1", "my app&+.zip"),
            "http://h/p/api/agents/jobs/b1/artifacts?name=my+app%26%2B.zip");
}

TEST(MessagesTest, LabelsAreSplitTrimmedAndKeptInOrder) {
  // Five comma-separated pieces give three labels: the two blank ones are dropped after trimming,
  // and the repeated a stays.
  EXPECT_EQ(splitLabels(" a, b ,,a,"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(splitLabels("").empty());
  EXPECT_TRUE(splitLabels(" , ").empty());
}

TEST(WireDecodeTest, JobFieldsExactThenCaseInsensitive) {
  job j;
  // BUILDID fills buildId, unknown keys are skipped, and text after the closing brace is ignored.
  ASSERT_OK(decodeJob(
      R"({"BUILDID":"b1","buildNumber":42,"pipelineName":"web","steps":[{"name":"s","run":"echo"},{"run":"x"}],
    "cachePaths":["node_modules"],"deployTarget":{"type":"ssh-pm2","port":2222},"secretGate":true,
    "secrets":{"A":"1"},"unknown":[1,2]} trailing text)",
      j));
  EXPECT_EQ(j.buildId, "b1");
  EXPECT_EQ(j.buildNumber, 42);
  EXPECT_EQ(j.pipelineName, "web");
  ASSERT_EQ(j.steps.size(), 2u);
  EXPECT_EQ(j.steps[1].run, "x");
  EXPECT_EQ(j.cachePaths, std::vector<std::string>{"node_modules"});
  ASSERT_TRUE(j.deployTarget);
  EXPECT_EQ(j.deployTarget->port, 2222);
  EXPECT_TRUE(j.secretGate);
  EXPECT_EQ(j.secrets.at("A"), "1");

  job empty;
  ASSERT_OK(decodeJob("{}", empty));
  EXPECT_EQ(empty.buildId, "");
  job nullTarget;
  // null counts as absent for both fields, whereas a steps value of the wrong type, such as {}, is
  // an error.
  ASSERT_OK(decodeJob(R"({"deployTarget":null,"steps":null})", nullTarget));
  EXPECT_FALSE(nullTarget.deployTarget);
}

TEST(WireDecodeTest, StrictTypesFail) {
  // Integers must be written plainly: 1e3 is refused though it equals 1000. 9223372036854775808 is
  // one past the int64 maximum, while the minimum, tested below, fits.
  for (std::string bad :
       {"", "   ", "nope", R"({"buildNumber":1.5})", R"({"buildNumber":1e3})", R"({"buildNumber":"1"})",
        R"({"steps":{}})", R"({"secretGate":"true"})", R"({"buildNumber":9223372036854775808})", R"({"buildId":5})"}) {
    job j;
    EXPECT_TRUE(decodeJob(bad, j)) << bad;
  }
  job j;
  EXPECT_OK(decodeJob(R"({"buildNumber":-9223372036854775808})", j));
  EXPECT_EQ(j.buildNumber, INT64_MIN);
}

TEST(WireDecodeTest, Replies) {
  std::string token = "x";
  ASSERT_OK(decodeRegisterReply(R"({"token":"t1","other":1})", token));
  EXPECT_EQ(token, "t1");
  bool cancel = true;
  // The assignment passes cancel itself, holding false, so a reply without the field must not turn
  // it on.
  ASSERT_OK(decodeLogsReply("{}", cancel = false));
  EXPECT_FALSE(cancel);
  ASSERT_OK(decodeLogsReply(R"({"Cancel":true})", cancel));
  EXPECT_TRUE(cancel);
  parsedPipeline p;
  ASSERT_OK(decodePipelineReply(R"({"parsed":{"image":"node:20","steps":[{"run":"a"}],"secretGate":true}})", p));
  EXPECT_EQ(p.image, "node:20");
  EXPECT_EQ(p.steps.size(), 1u);
  EXPECT_TRUE(p.secretGate);
}

using test::cannedReply;
using test::recordingPlane;

// Every request to the plane gets this reply.
void answerAll(recordingPlane& p, int status, std::string body = "") {
  // Captured by copy, because the plane keeps the lambda after this call returns. A later
  // answerAll replaces it, so one test can step through several replies.
  p.answer = [status, body](const test::recordedRequest&) { return cannedReply{status, body}; };
}

config at(const recordingPlane& p, const std::string& suffix) {
  config c;
  c.apiURL = p.url() + suffix;
  return c;
}

TEST(ApiTest, HeadersUrlAndBody) {
  recordingPlane p;
  answerAll(p, 200, "{}");
  result<apiReply> r = api(at(p, "/prefix//"), "tok", "POST", "/api/agents/heartbeat", heartbeatBody(), nullptr);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.value.status, 200);
  auto seen = p.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.path, "/prefix/api/agents/heartbeat");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "ferrolux-agent/" FERROLUX_VERSION);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.body, R"({"cpuPercent":0,"ramPercent":0})");

  // With an empty token the header must be left out altogether. hasAuth starts true, so the check
  // passes only if header() reports it missing.
  EXPECT_OK(api(at(p, ""), "", "POST", "/api/agents/register", std::string("{}"), nullptr).err);
  seen = p.snapshot();
  ASSERT_EQ(seen.size(), 2u);
  bool hasAuth = true;
  seen[1].header("Authorization", &hasAuth);
  EXPECT_FALSE(hasAuth);
}

TEST(ApiTest, ErrorStatusTextIsBoundedAndTrimmed) {
  recordingPlane p;
  answerAll(p, 500);
  result<apiReply> r = api(at(p, ""), "t", "POST", "/api/agents/jobs/claim", claimBody(), nullptr);
  EXPECT_EQ(r.value.status, 500);
  EXPECT_EQ(test::textOf(r.err), "POST /api/agents/jobs/claim: 500 ");

  // The body is cut to 2048 bytes before it is trimmed, so the three leading blanks cost part of
  // the allowance: 2048 - 3 leaves 2045 x's.
  answerAll(p, 404, "  \n" + std::string(5000, 'x'));
  r = api(at(p, ""), "t", "POST", "/p", claimBody(), nullptr);
  EXPECT_EQ(test::textOf(r.err), "POST /p: 404 " + std::string(2045, 'x'));
}

TEST(ApiTest, ClaimRepliesDecodeOrFail) {
  recordingPlane p;
  answerAll(p, 204);
  result<std::optional<job>> none = claim(at(p, ""), "t");
  EXPECT_OK(none.err);
  EXPECT_FALSE(none.value);

  // A 200 must carry a job, so an empty body is an error here, while 204 means no job and no
  // error.
  answerAll(p, 200);
  EXPECT_TRUE(claim(at(p, ""), "t").err);

  answerAll(p, 200, R"({"buildId":"b9","buildNumber":3})");
  result<std::optional<job>> one = claim(at(p, ""), "t");
  ASSERT_OK(one.err);
  ASSERT_TRUE(one.value);
  EXPECT_EQ(one.value->buildId, "b9");
}

// A decoded reply is read up to 16 MiB and refused past it; an error reply is cut as before.
TEST(ApiTest, RepliesPastTheSizeLimitAreRefused) {
  recordingPlane p;
  // The JSON around the padding takes 25 bytes, so this body ends 15 bytes under the limit and the
  // refused one below 25 bytes over it.
  const std::string fits = R"({"buildId":"b1","pad":")" + std::string(replyBodyLimit - 40, 'x') + "\"}";
  ASSERT_LE(fits.size(), replyBodyLimit);
  answerAll(p, 200, fits);
  result<std::optional<job>> ok = claim(at(p, ""), "t");
  ASSERT_OK(ok.err);
  EXPECT_EQ(ok.value->buildId, "b1");

  answerAll(p, 200, R"({"buildId":"b2","pad":")" + std::string(replyBodyLimit, 'x') + "\"}");
  job j;
  // The status survives next to the error, and the untouched job shows that nothing was decoded
  // from the oversized body.
  result<apiReply> r = api(at(p, ""), "t", "POST", "/api/agents/jobs/claim", claimBody(),
                           [&](std::string_view body) { return decodeJob(body, j); });
  EXPECT_EQ(r.value.status, 200);
  EXPECT_TRUE(r.value.tooLarge);
  EXPECT_EQ(test::textOf(r.err), "POST /api/agents/jobs/claim: reply of more than 16 MiB refused");
  EXPECT_EQ(j.buildId, "");

  // Not decoded: the size does not matter.
  r = api(at(p, ""), "t", "POST", "/api/agents/heartbeat", heartbeatBody(), nullptr);
  EXPECT_OK(r.err);
  EXPECT_FALSE(r.value.tooLarge);
}

TEST(ApiTest, NoConnectionIsStatusZero) {
  config c;
  {
    // The plane is destroyed at the closing brace, so c keeps the URL of a server that is gone.
    // Status 0 marks the lack of any HTTP reply, which no real status can be confused with.
    recordingPlane p;
    c = at(p, "");
  }
  result<apiReply> r = api(c, "t", "POST", "/x", claimBody(), nullptr);
  EXPECT_EQ(r.value.status, 0);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace fx
