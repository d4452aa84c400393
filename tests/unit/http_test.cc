#include "platform/net/http.h"
#include "platform/net/http_proxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/net/http_internal.h"
#include "support/expect_ok.h"
#include "support/scoped_env.h"

namespace fx {
namespace {

// ---- a loopback server in the test process ----

struct seenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

struct loopbackServer {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<seenRequest> seen;

  void start() {
    svr.set_keep_alive_timeout(1);  // bounds the wait for idle client connections on stop
    port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { svr.listen_after_bind(); });
    for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(svr.is_running());
  }
  void stop() {
    svr.stop();
    if (thread.joinable()) thread.join();
  }
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({req.method, req.path, req.body, req.headers});
  }
  std::vector<seenRequest> requestsTo(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<seenRequest> out;
    for (const auto& r : seen) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

httplib::Request headerView(const httplib::Headers& headers) {
  httplib::Request view;
  view.headers = headers;
  return view;
}

const char gzipReply[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x48\x4c\xce\x4e\x4d\x51\x28\x4a\x2d\xc8\xa9\x54\x28\x18\x99\x1c"
    "\x00\x97\x69\xa7\xb0\x04\x01\x00\x00";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string binaryBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return s;
}

class HttpTest : public testing::Test {
 protected:
  static inline loopbackServer* server = nullptr;
  static inline std::mutex slowMu;
  static inline std::condition_variable slowCv;
  static inline bool slowReleased = false;

  static void SetUpTestSuite() {
    server = new loopbackServer;
    auto& s = server->svr;
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_content(req.body, "application/octet-stream");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Get("/echo", echo);
    s.Post("/big", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_content(binaryBytes(200000), "application/octet-stream");
    });
    s.Post("/empty", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.status = 204;
    });
    s.Post("/slow", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      std::unique_lock<std::mutex> lock(slowMu);
      slowCv.wait_for(lock, std::chrono::seconds(10), [] { return slowReleased; });
      res.set_content("late", "text/plain");
    });
    s.Post("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzipReply, sizeof gzipReply - 1, "application/octet-stream");
    });
    s.Post(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_redirect("/target", std::stoi(req.matches[1]));
      res.set_content("moved", "text/plain");
    });
    const auto target = [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_content("landed", "text/plain");
    };
    s.Get("/target", target);
    s.Post("/target", target);
    s.Post("/loop", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_redirect("/loop", 307);
    });
    s.Post("/cookie/set", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_redirect("/cookie/check", 302);
    });
    s.Get("/cookie/check", echo);
    s.Post("/cookie/check", echo);
    s.Post("/auth/same", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_redirect("/auth/dest", 307);
    });
    s.Post("/auth/elsewhere", [](const httplib::Request& req, httplib::Response& res) {
      server->record(req);
      res.set_redirect("http://localhost:" + std::to_string(server->port) + "/auth/dest", 307);
    });
    s.Post("/auth/dest", echo);
    server->start();
  }

  static void TearDownTestSuite() {
    {
      std::lock_guard<std::mutex> lock(slowMu);
      slowReleased = true;
    }
    slowCv.notify_all();
    server->stop();
    delete server;
    server = nullptr;
  }

  static httpRequest post(const std::string& path, std::string body = "") {
    httpRequest req;
    req.url = server->url(path);
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(10);
    return req;
  }
};

TEST_F(HttpTest, HeadersInOrderAndBodyBytesExact) {
  const std::string body = binaryBytes(100000);  // large enough that a client would ask for 100-continue
  httpRequest req = post("/echo", body);
  req.headers = {{"X-Order", "1"}, {"Content-Type", "application/json"}, {"X-Order", "2"}, {"X-Order", "3"}};
  const result<httpResponse> reply = httpSend(req);
  ASSERT_OK(reply.err);
  EXPECT_EQ(reply.value.status, 200);
  EXPECT_TRUE(reply.value.body == body);

  const auto seen = server->requestsTo("/echo");
  ASSERT_FALSE(seen.empty());
  const auto& r = seen.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.body == body);
  const httplib::Request view = headerView(r.headers);
  ASSERT_EQ(view.get_header_value_count("X-Order"), 3u);
  EXPECT_EQ(view.get_header_value("X-Order", 0), "1");
  EXPECT_EQ(view.get_header_value("X-Order", 1), "2");
  EXPECT_EQ(view.get_header_value("X-Order", 2), "3");
  EXPECT_EQ(view.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(view.get_header_value("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(view.has_header("Expect"));
  EXPECT_EQ(view.get_header_value("User-Agent").rfind("libcurl/", 0), 0u);
  EXPECT_EQ(view.get_header_value("Accept-Encoding"), "gzip");
}

TEST_F(HttpTest, OwnUserAgentReplacesTheDefaultAndEmptyBodyHasZeroLength) {
  httpRequest req = post("/echo");
  req.headers = {{"User-Agent", "ferrolux-agent/0.1.0"}};
  const result<httpResponse> reply = httpSend(req);
  ASSERT_OK(reply.err);
  const auto r = server->requestsTo("/echo").back();
  const httplib::Request view = headerView(r.headers);
  EXPECT_EQ(view.get_header_value_count("User-Agent"), 1u);
  EXPECT_EQ(view.get_header_value("User-Agent"), "ferrolux-agent/0.1.0");
  EXPECT_EQ(view.get_header_value("Content-Length"), "0");
  EXPECT_FALSE(view.has_header("Content-Type"));  // none unless the caller gives one
  EXPECT_EQ(reply.value.body, "");
}

// Handles are kept and reused: nothing of one exchange (method, body, headers, identification)
// may reach the next one on the same handle.
TEST_F(HttpTest, ReusedHandleKeepsNothingOfTheExchangeBefore) {
  httpRequest first = post("/echo", "first body");
  first.method = "PUT";
  first.headers = {{"User-Agent", "own/1"}, {"Content-Type", "text/plain"}, {"X-Once", "1"}};
  httpRequest streamed = post("/echo");
  const std::string streamedBody = "streamed body";
  size_t at = 0;
  streamed.bodyReader = [&](char* buf, size_t n) {
    const size_t take = std::min(n, streamedBody.size() - at);
    std::copy_n(streamedBody.data() + at, take, buf);
    at += take;
    return static_cast<long long>(take);
  };
  streamed.bodyLength = static_cast<int64_t>(streamedBody.size());
  httpRequest get = post("/echo");
  get.method = "GET";
  const httpRequest plain = post("/echo");

  const size_t before = server->requestsTo("/echo").size();
  for (const httpRequest* req : std::initializer_list<const httpRequest*>{&first, &get, &streamed, &plain}) {
    const result<httpResponse> reply = httpSend(*req);
    ASSERT_OK(reply.err);
  }
  const auto seen = server->requestsTo("/echo");
  ASSERT_EQ(seen.size(), before + 4);
  struct want {
    const char* method;
    std::string body;
    const char* userAgentPrefix;
  };
  const want wants[] = {{"PUT", "first body", "own/1"},
                        {"GET", "", "libcurl/"},
                        {"POST", streamedBody, "libcurl/"},
                        {"POST", "", "libcurl/"}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const auto& r = seen[before + i];
    const httplib::Request view = headerView(r.headers);
    EXPECT_EQ(r.method, wants[i].method);
    EXPECT_EQ(r.body, wants[i].body);
    EXPECT_EQ(view.get_header_value("User-Agent").rfind(wants[i].userAgentPrefix, 0), 0u);
    EXPECT_EQ(view.has_header("X-Once"), i == 0);
    EXPECT_EQ(view.has_header("Content-Type"), i == 0);
  }
}

// A streamed body read in small uneven pieces, with a rewind that starts it over.
struct pieceReader {
  std::string data;
  size_t pos = 0;
  int rewinds = 0;
  long long read(char* buf, size_t n) {
    const size_t take = std::min({n, data.size() - pos, size_t{777}});
    std::copy_n(data.data() + pos, take, buf);
    pos += take;
    return static_cast<long long>(take);
  }
};

TEST_F(HttpTest, StreamedBodyWithDeclaredLength) {
  pieceReader src{binaryBytes(300001)};
  httpRequest req = post("/echo");
  req.bodyReader = [&](char* buf, size_t n) { return src.read(buf, n); };
  req.bodyLength = static_cast<int64_t>(src.data.size());
  const result<httpResponse> reply = httpSend(req);
  ASSERT_OK(reply.err);
  EXPECT_EQ(reply.value.status, 200);
  const auto r = server->requestsTo("/echo").back();
  const httplib::Request view = headerView(r.headers);
  EXPECT_EQ(view.get_header_value("Content-Length"), std::to_string(src.data.size()));
  EXPECT_FALSE(view.has_header("Transfer-Encoding"));
  EXPECT_TRUE(r.body == src.data);
}

TEST_F(HttpTest, FailedBodyReadFailsTheExchange) {
  httpRequest req = post("/echo");
  int calls = 0;
  req.bodyReader = [&](char* buf, size_t n) -> long long {
    if (calls++ > 0) return -1;
    std::fill_n(buf, std::min(n, size_t{10}), 'x');
    return static_cast<long long>(std::min(n, size_t{10}));
  };
  req.bodyLength = 1000;
  const result<httpResponse> reply = httpSend(req);
  ASSERT_TRUE(reply.err);
  EXPECT_EQ(reply.value.status, 0);
  EXPECT_EQ(test::textOf(reply.err), "Post \"" + req.url + "\": reading the request body failed");
}

TEST_F(HttpTest, TimeoutCoversTheWholeExchange) {
  httpRequest req = post("/slow", "x");
  req.timeout = std::chrono::milliseconds(300);
  const result<httpResponse> reply = httpSend(req);
  ASSERT_TRUE(reply.err);
  EXPECT_EQ(reply.value.status, 0);
  EXPECT_EQ(test::textOf(reply.err).rfind("Post \"" + req.url + "\": ", 0), 0u) << test::textOf(reply.err);
  EXPECT_NE(test::textOf(reply.err).find("timed out"), std::string::npos) << test::textOf(reply.err);
}

// The stall limit ends an exchange in which nothing moves, however far its time limit is; a body
// that keeps trickling is no stall.
TEST_F(HttpTest, StallLimitEndsAnExchangeWithoutProgressOnly) {
  httpRequest stuck = post("/slow", "x");
  stuck.timeout = std::chrono::seconds(60);
  stuck.stallLimit = std::chrono::milliseconds(500);
  const result<httpResponse> stalled = httpSend(stuck);
  ASSERT_TRUE(stalled.err);
  EXPECT_EQ(stalled.value.status, 0);
  EXPECT_EQ(test::textOf(stalled.err), "Post \"" + stuck.url + "\": no progress for 500ms");

  httpRequest trickle = post("/echo");
  trickle.stallLimit = std::chrono::milliseconds(500);
  int sent = 0;
  trickle.bodyReader = [&sent](char* buf, size_t n) -> long long {
    if (sent == 12 || n == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    buf[0] = static_cast<char>('a' + sent++);
    return 1;
  };
  trickle.bodyLength = 12;
  const result<httpResponse> flowed = httpSend(trickle);
  ASSERT_OK(flowed.err) << test::textOf(flowed.err);
  EXPECT_EQ(flowed.value.body, "abcdefghijkl");
}

TEST_F(HttpTest, ReplyReadUpToMaxReplyBytes) {
  const std::string full = binaryBytes(200000);
  for (size_t limit : {size_t{0}, size_t{1}, size_t{2048}, full.size() - 1, full.size(), full.size() + 1, SIZE_MAX}) {
    httpRequest req = post("/big");
    req.maxReplyBytes = limit;
    const result<httpResponse> reply = httpSend(req);
    ASSERT_OK(reply.err) << limit << ": " << test::textOf(reply.err);
    EXPECT_EQ(reply.value.status, 200) << limit;
    EXPECT_TRUE(reply.value.body == full.substr(0, std::min(limit, full.size()))) << limit;
  }
  httpRequest req = post("/empty");
  req.maxReplyBytes = 0;
  const result<httpResponse> reply = httpSend(req);
  ASSERT_OK(reply.err);
  EXPECT_EQ(reply.value.status, 204);
}

TEST_F(HttpTest, GzipReplyIsUnpacked) {
  const result<httpResponse> reply = httpSend(post("/gzip"));
  ASSERT_OK(reply.err);
  EXPECT_EQ(reply.value.body, repeat("packed reply ", 20));
}

TEST_F(HttpTest, RedirectsTurnPostIntoGetOrRepeatIt) {
  struct redirectCase {
    int code;
    std::string method;
    bool bodyAgain;
  };
  for (const auto& c : std::vector<redirectCase>{
           {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}}) {
    const size_t before = server->requestsTo("/target").size();
    const result<httpResponse> reply = httpSend(post("/redirect/" + std::to_string(c.code), "payload"));
    ASSERT_OK(reply.err) << c.code << ": " << test::textOf(reply.err);
    EXPECT_EQ(reply.value.status, 200) << c.code;
    EXPECT_EQ(reply.value.body, "landed") << c.code << ": the redirect's own body is not part of the reply";
    const auto seen = server->requestsTo("/target");
    ASSERT_EQ(seen.size(), before + 1) << c.code;
    EXPECT_EQ(seen.back().method, c.method) << c.code;
    EXPECT_EQ(seen.back().body, c.bodyAgain ? "payload" : "") << c.code;
    const httplib::Request view = headerView(seen.back().headers);
    if (!c.bodyAgain) {
      EXPECT_FALSE(view.has_header("Content-Length") && view.get_header_value("Content-Length") != "0") << c.code;
    }
  }
}

TEST_F(HttpTest, RedirectedStreamedBodyIsRewound) {
  pieceReader src{binaryBytes(5000)};
  httpRequest req = post("/redirect/307");
  req.bodyReader = [&](char* buf, size_t n) { return src.read(buf, n); };
  req.bodyRewind = [&] {
    ++src.rewinds;
    src.pos = 0;
    return true;
  };
  req.bodyLength = static_cast<int64_t>(src.data.size());
  const result<httpResponse> reply = httpSend(req);
  ASSERT_OK(reply.err);
  EXPECT_EQ(reply.value.status, 200);
  EXPECT_EQ(src.rewinds, 1);
  EXPECT_TRUE(server->requestsTo("/target").back().body == src.data);

  // Without a way to start over the exchange fails instead of sending a short or empty body.
  pieceReader once{binaryBytes(5000)};
  req.bodyRewind = nullptr;
  req.bodyReader = [&](char* buf, size_t n) { return once.read(buf, n); };
  const size_t before = server->requestsTo("/target").size();
  const result<httpResponse> failed = httpSend(req);
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(failed.value.status, 0);
  EXPECT_EQ(server->requestsTo("/target").size(), before);
}

TEST_F(HttpTest, RedirectLoopStopsAfterTen) {
  const size_t before = server->requestsTo("/loop").size();
  const result<httpResponse> reply = httpSend(post("/loop", "x"));
  ASSERT_TRUE(reply.err);
  EXPECT_EQ(reply.value.status, 0);
  EXPECT_NE(test::textOf(reply.err).find("redirects"), std::string::npos) << test::textOf(reply.err);
  EXPECT_EQ(server->requestsTo("/loop").size() - before, 11u);  // the first request and ten redirects
}

// Each redirect is put to the request's check before it is followed; a refusal fails the exchange
// with the check's reason, and nothing goes to the target.
TEST_F(HttpTest, RedirectCheckSeesEachHopAndCanRefuseIt) {
  struct seenHop {
    std::string from, to;
    long status;
    bool repeatsBody;
  };
  for (int code : {301, 307}) {
    std::vector<seenHop> hops;
    httpRequest req = post("/redirect/" + std::to_string(code), "payload");
    req.redirectCheck = [&](const std::string& from, const std::string& to, long status, bool repeatsBody) {
      hops.push_back({from, to, status, repeatsBody});
      return noError();
    };
    ASSERT_OK(httpSend(req).err) << code;
    ASSERT_EQ(hops.size(), 1u) << code;
    EXPECT_EQ(hops[0].from, server->url("/redirect/" + std::to_string(code)));
    EXPECT_EQ(hops[0].to, server->url("/target"));
    EXPECT_EQ(hops[0].status, code);
    EXPECT_EQ(hops[0].repeatsBody, code == 307) << code;

    const size_t before = server->requestsTo("/target").size();
    req.redirectCheck = [](const std::string&, const std::string& to, long, bool) { return makeError("not to " + to); };
    const result<httpResponse> refused = httpSend(req);
    EXPECT_EQ(refused.value.status, 0);
    EXPECT_EQ(test::textOf(refused.err),
              "Post \"" + req.url + "\": refused redirect: not to " + server->url("/target"));
    EXPECT_EQ(server->requestsTo("/target").size(), before) << code;
  }
}

TEST_F(HttpTest, NoCookiesAreSentBack) {
  const result<httpResponse> first = httpSend(post("/cookie/set"));
  ASSERT_OK(first.err);
  const result<httpResponse> second = httpSend(post("/cookie/check"));
  ASSERT_OK(second.err);
  const auto seen = server->requestsTo("/cookie/check");
  ASSERT_GE(seen.size(), 2u);
  for (const auto& r : seen) {
    const httplib::Request view = headerView(r.headers);
    EXPECT_FALSE(view.has_header("Cookie"));
  }
}

TEST_F(HttpTest, AuthorizationStaysWithTheHost) {
  httpRequest same = post("/auth/same", "b");
  same.headers = {{"Authorization", "Bearer tok"}};
  ASSERT_OK(httpSend(same).err);
  const httplib::Request sameView = headerView(server->requestsTo("/auth/dest").back().headers);
  EXPECT_EQ(sameView.get_header_value("Authorization"), "Bearer tok");

  httpRequest other = post("/auth/elsewhere", "b");
  other.headers = {{"Authorization", "Bearer tok"}};
  const result<httpResponse> reply = httpSend(other);
  ASSERT_OK(reply.err);
  const auto dest = server->requestsTo("/auth/dest").back();
  EXPECT_EQ(dest.body, "b");
  const httplib::Request otherView = headerView(dest.headers);
  EXPECT_EQ(otherView.get_header_value("Host"), "localhost:" + std::to_string(server->port));
  EXPECT_FALSE(otherView.has_header("Authorization"));
}

TEST_F(HttpTest, ConcurrentExchanges) {
  constexpr int threads = 8, perThread = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &good] {
      for (int i = 0; i < perThread; ++i) {
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i) + binaryBytes(i * 97);
        const result<httpResponse> reply = httpSend(post("/echo", body));
        if (!reply.err && reply.value.status == 200 && reply.value.body == body) ++good;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(good.load(), threads * perThread);
}

TEST_F(HttpTest, RefusedHeadersNeverReachTheWireOrTheErrorText) {
  const size_t before = server->requestsTo("/echo").size();
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer secret\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"", "v"}, {"A:B", "v"}}) {
    httpRequest req = post("/echo");
    req.headers = {header};
    const result<httpResponse> reply = httpSend(req);
    ASSERT_TRUE(reply.err) << header.first;
    EXPECT_EQ(test::textOf(reply.err).find("secret"), std::string::npos) << test::textOf(reply.err);
  }
  EXPECT_EQ(server->requestsTo("/echo").size(), before);
}

TEST(HttpErrorsTest, TransportFailuresNameTheOperationAndURL) {
  loopbackServer gone;
  gone.start();
  const std::string url = gone.url("/x");
  gone.stop();

  httpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  result<httpResponse> reply = httpSend(req);
  ASSERT_TRUE(reply.err);
  EXPECT_EQ(reply.value.status, 0);
  EXPECT_EQ(test::textOf(reply.err).rfind("Post \"" + url + "\": ", 0), 0u) << test::textOf(reply.err);

  for (const std::string bad :
       {"ftp://127.0.0.1:1/file", "file:///etc/passwd", "127.0.0.1:1/no-scheme", "not a url", ""}) {
    req.url = bad;
    reply = httpSend(req);
    EXPECT_TRUE(reply.err) << bad;
    EXPECT_EQ(reply.value.status, 0) << bad;
    EXPECT_EQ(test::textOf(reply.err).rfind("Post \"" + bad + "\": ", 0), 0u) << test::textOf(reply.err);
  }
}

// ---- proxies ----

TEST(HttpProxyTest, LoopbackNeverGoesThroughTheEnvironmentsProxy) {
  loopbackServer proxy;
  std::atomic<int> proxied{0};
  proxy.svr.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  loopbackServer direct;
  direct.svr.Post("/x",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();

  {
    test::scopedEnv env;
    const std::string p = "http://127.0.0.1:" + std::to_string(proxy.port);
    for (const char* n : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(n, p);
    for (const char* n : {"NO_PROXY", "no_proxy"}) env.set(n, std::nullopt);

    httpRequest req;
    req.url = direct.url("/x");
    req.timeout = std::chrono::seconds(10);
    const result<httpResponse> reply = httpSend(req);
    ASSERT_OK(reply.err);
    EXPECT_EQ(reply.value.body, "direct");
  }
  EXPECT_EQ(proxied.load(), 0);
  direct.stop();
  proxy.stop();
}

using envMap = std::map<std::string, std::string>;

// An environment lookup that reads env: unset names read as "".
std::function<std::string(const char*)> lookupIn(const envMap& env) {
  return [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

std::string decide(const envMap& env, const std::string& url) { return proxyForURL(url, lookupIn(env)); }

TEST(HttpProxyTest, VariablesByScheme) {
  struct proxyCase {
    envMap env;
    std::string url, want;
  };
  const std::vector<proxyCase> cases = {
      {{}, "https://cp.example.com/x", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://cp.example.com/x", "http://p:3128"},
      {{{"https_proxy", "http://lp:3128"}}, "https://cp.example.com/x", "http://lp:3128"},
      {{{"HTTPS_PROXY", "http://up"}, {"https_proxy", "http://lp"}}, "https://cp.example.com/", "http://up"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lp"}}, "https://cp.example.com/", "http://lp"},
      {{{"HTTP_PROXY", "http://p"}}, "https://cp.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p"}}, "http://cp.example.com/", ""},
      {{{"HTTP_PROXY", "http://p"}}, "http://cp.example.com/", "http://p"},
      {{{"http_proxy", "p:8080"}}, "HTTP://cp.example.com/", "http://p:8080"},
      {{{"HTTPS_PROXY", "https://secure:443"}}, "HTTPS://cp.example.com", "https://secure:443"},
      {{{"HTTPS_PROXY", " socks5://s:1080 "}}, "https://cp.example.com", "socks5://s:1080"},
      {{{"HTTPS_PROXY", "http://p"}, {"HTTP_PROXY", "http://p"}}, "ftp://cp.example.com/", ""},
      {{{"HTTP_PROXY", "http://p"}}, "cp.example.com/no-scheme", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.env, c.url), c.want) << c.url;
}

TEST(HttpProxyTest, LoopbackIsNeverProxied) {
  const envMap env = {{"HTTP_PROXY", "http://p"}, {"HTTPS_PROXY", "http://p"}};
  for (const std::string url :
       {"http://localhost:4100/", "http://LOCALHOST/", "https://localhost", "http://app.localhost/",
        "http://127.0.0.1:4100", "http://127.1.2.3/", "http://127.255.255.255", "http://[::1]:4100/",
        "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/", "http://user:pw@127.0.0.1/", "https://[::1]"}) {
    EXPECT_EQ(decide(env, url), "") << url;
  }
  for (const std::string url :
       {"http://128.0.0.1/", "http://126.255.255.255/", "http://[::2]/", "http://localhost.example.com/",
        "http://mylocalhost/", "http://127.0.0.1.example.com/", "http://[::ffff:10.0.0.1]/"}) {
    EXPECT_EQ(decide(env, url), "http://p") << url;
  }
}

TEST(HttpProxyTest, NoProxyExceptions) {
  struct noProxyCase {
    std::string noProxy, url;
    bool direct;
  };
  const std::vector<noProxyCase> cases = {
      {"*", "https://anything.example.net/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://cp.example.com/", true},
      {"example.com", "https://a.b.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"example.com", "https://example.com.evil.net/", false},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://cp.example.com/", true},
      {"*.example.com", "https://cp.example.com/", true},
      {"*.example.com", "https://example.com/", true},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"example.com:80", "http://cp.example.com/", true},
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/24", "http://192.168.1.77:8080/", true},
      {"192.168.1.0/24", "http://192.168.2.1/", false},
      {"0.0.0.0/0", "http://8.8.8.8/", true},
      {"192.168.1.5", "http://192.168.1.5:8080/", true},
      {"192.168.1.5", "http://192.168.1.6/", false},
      {"192.168.1.5:8080", "http://192.168.1.5:8080/", true},
      {"192.168.1.5:8080", "http://192.168.1.5:9090/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"2001:db8::1", "http://[2001:db8::1]/", true},
      {"2001:db8::1", "http://[2001:db8::2]/", false},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/", true},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]/", false},
      {"10.0.0.0/8", "http://ten.example.com/", false},
      {" Foo.COM , bar.org ", "http://x.bar.org/", true},
      {" Foo.COM , bar.org ", "http://FOO.com/", true},
      {",,, ,", "http://foo.com/", false},
      {"example.com", "https://user:pw@CP.Example.COM:443/x?y#z", true},
      {"example.com", "https://cp.example.com@other.net/", false},
  };
  for (const auto& c : cases) {
    const envMap env = {{"HTTP_PROXY", "http://p"}, {"HTTPS_PROXY", "http://p"}, {"NO_PROXY", c.noProxy}};
    EXPECT_EQ(decide(env, c.url), c.direct ? "" : "http://p") << c.noProxy << " / " << c.url;
  }
}

TEST(HttpProxyTest, NoProxyBothCases) {
  EXPECT_EQ(decide({{"HTTPS_PROXY", "http://p"}, {"no_proxy", "example.com"}}, "https://example.com/"), "");
  EXPECT_EQ(decide({{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
                   "https://example.com/"),
            "http://p");
}

TEST(HttpProxyTest, ExceptionsHandedToTheLibraryForRedirects) {
  const auto list = [](const envMap& env) { return proxyExceptionsForRedirects(lookupIn(env)); };
  EXPECT_EQ(list({}), "localhost,127.0.0.0/8,::1");
  EXPECT_EQ(list({{"NO_PROXY", "a.com, *.b.com, c.com:8080, *, [::1]:1, 10.0.0.0/8, 2001:db8::1"}}),
            "localhost,127.0.0.0/8,::1,a.com,.b.com,10.0.0.0/8,2001:db8::1");
  EXPECT_EQ(list({{"no_proxy", "d.org"}}), "localhost,127.0.0.0/8,::1,d.org");
}

// NO_PROXY written the Windows way, as administrators copy it from the Internet settings: entries
// separated by semicolons, "<local>" for host names without a dot, patterns with "*", and a scheme in
// front for that scheme alone.
TEST(HttpProxyTest, NoProxyWrittenTheWindowsWay) {
  struct noProxyCase {
    std::string noProxy, url;
    bool direct;
  };
  const std::vector<noProxyCase> cases = {
      {"<local>", "http://buildhost/", true},
      {"<local>", "http://buildhost:8080/", true},
      {"<local>", "http://buildhost.corp.example/", false},
      {"<local>", "http://10.0.0.1/", false},
      {"<local>", "http://[2001:db8::1]/", false},
      {"a.com;b.org", "http://x.b.org/", true},
      {"a.com;b.org", "http://a.com/", true},
      {"a.com;b.org", "http://c.net/", false},
      {"10.*", "http://10.1.2.3/", true},
      {"10.*", "http://110.1.2.3/", false},
      {"*corp*", "https://build.corp.example/", true},
      {"*corp*", "https://build.example/", false},
      {"build-*.example.com", "https://build-7.example.com/", true},
      {"build-*.example.com", "https://test-7.example.com/", false},
      {"http://plain.example", "http://plain.example/", true},
      {"http://plain.example", "https://plain.example/", false},
      {"<local>; *.corp.example.com ;10.*", "https://ci.corp.example.com/", true},
      {"<LOCAL>;*.CORP.EXAMPLE.COM", "https://Ci.Corp.Example.Com/", true},
  };
  for (const auto& c : cases) {
    const envMap env = {{"HTTP_PROXY", "http://p"}, {"HTTPS_PROXY", "http://p"}, {"NO_PROXY", c.noProxy}};
    EXPECT_EQ(decide(env, c.url), c.direct ? "" : "http://p") << c.noProxy << " / " << c.url;
    EXPECT_EQ(bypassListCovers(c.noProxy, c.url), c.direct) << c.noProxy << " / " << c.url;
  }
  EXPECT_EQ(proxyExceptionsForRedirects(lookupIn({{"NO_PROXY", "a.com;<local>;10.*;http://x.org;*.b.com *corp*"}})),
            "localhost,127.0.0.0/8,::1,a.com,.b.com");
}

// The proxy lists of WinHTTP and of the Internet settings: one proxy for every scheme, or one per
// scheme ("http=...;https=..."); a scheme without an entry of its own goes direct.
TEST(HttpProxyTest, WindowsProxyLists) {
  struct listCase {
    std::string list, scheme, want;
  };
  const std::vector<listCase> cases = {
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      {"http=p1:80;https=p2:443", "https", "http://p2:443"},
      {"http=p1:80;https=p2:443", "http", "http://p1:80"},
      {"http=p1:80", "https", ""},
      {"HTTPS=p2:443;p0:8080", "https", "http://p2:443"},
      {"ftp=f:21;p0:8080", "http", "http://p0:8080"},
      {"p:3128 q:3128", "http", "http://p:3128"},
      {" ; p:3128", "https", "http://p:3128"},
      {"https://secure.corp:443", "https", "https://secure.corp:443"},
      {"https=http://p:8080", "https", "http://p:8080"},
      {"socks=s:1080", "https", ""},
      {"", "http", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFromWindowsList(c.list, c.scheme), c.want) << c.list << " / " << c.scheme;
}

// The system's proxy serves when no proxy variable is set; the environment keeps the last word
// otherwise. Loopback and what NO_PROXY or the system's bypass list cover go direct, and for
// loopback or a NO_PROXY exception the system is not even asked (a PAC script can take seconds).
TEST(HttpProxyTest, TheSystemsProxyWhenTheEnvironmentNamesNone) {
  struct systemCase {
    envMap env;
    systemProxySettings sys;
    std::string url, want;
    bool asked;
  };
  const systemProxySettings corp{"http=web:80;https=secure:8443", "<local>;*.intra.example"};
  const std::vector<systemCase> cases = {
      {{}, corp, "https://cp.example.com/api", "http://secure:8443", true},
      {{}, corp, "http://cp.example.com/api", "http://web:80", true},
      {{}, {"proxy:3128", ""}, "https://cp.example.com/", "http://proxy:3128", true},
      {{}, {}, "https://cp.example.com/", "", true},
      {{}, corp, "https://buildhost/", "", true},
      {{}, corp, "https://ci.intra.example/", "", true},
      {{}, corp, "http://127.0.0.1:4100/", "", false},
      {{}, corp, "http://localhost:4100/", "", false},
      {{{"NO_PROXY", "cp.example.com"}}, corp, "https://cp.example.com/", "", false},
      {{{"HTTPS_PROXY", "http://env:3128"}}, corp, "https://cp.example.com/", "http://env:3128", false},
      {{{"http_proxy", "http://env:3128"}}, corp, "https://cp.example.com/", "", false},
      {{{"HTTPS_PROXY", "http://env:3128"}, {"NO_PROXY", "cp.example.com"}},
       corp,
       "https://cp.example.com/",
       "",
       false},
      {{}, corp, "ftp://cp.example.com/", "", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    std::string seen;
    const std::string got = chooseProxy(c.url, lookupIn(c.env), [&](const std::string& url) {
      asked = true;
      seen = url;
      return c.sys;
    });
    EXPECT_EQ(got, c.want) << c.url;
    EXPECT_EQ(asked, c.asked) << c.url;
    if (asked) {
      EXPECT_EQ(seen, c.url);
    }
  }
}

// A proxy that asks for authentication gets the account's own credentials (Negotiate, NTLM) unless
// its URL carries credentials of its own.
TEST(HttpProxyTest, DefaultCredentialsForAProxyWithoutItsOwn) {
  EXPECT_TRUE(proxyWithDefaultCredentials("http://proxy.corp:8080"));
  EXPECT_TRUE(proxyWithDefaultCredentials("proxy.corp:8080"));
  EXPECT_TRUE(proxyWithDefaultCredentials("http://proxy.corp:8080/x@y"));
  EXPECT_FALSE(proxyWithDefaultCredentials("http://user:secret@proxy.corp:8080"));
  EXPECT_FALSE(proxyWithDefaultCredentials("http://user@proxy.corp:8080"));
  EXPECT_FALSE(proxyWithDefaultCredentials(""));
}

}  // namespace
}  // namespace fx
