/*
 * Runs a loopback HTTP server that accepts any POST: log chunks are stored by their sequence
 * number, while other requests are recorded and answered by the test's own function or a default
 * reply. The constructor binds the port and starts the listening thread; the destructor stops and
 * joins it. Handlers run on the server's threads, so they share the chunks, the requests and the
 * answer function with the test under one mutex.
 */
#include "recording_plane.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/files/files.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"

namespace fx::test {

// The first match wins. When has is given, it tells a header that is absent from one that is
// empty.
std::string recordedRequest::header(const std::string& name, bool* has) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) {
      if (has) *has = true;
      return v;
    }
  }
  if (has) *has = false;
  return "";
}

recordingPlane::recordingPlane() {
  srv.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (hasSuffix(req.path, "/logs")) {
      // Parsing does not throw here: malformed JSON gives a value that is no object, so nothing is
      // stored, yet the sender still gets the normal reply.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("seq") && body.contains("text")) {
        std::lock_guard<std::mutex> g(mu);
        // A chunk sent again under the same number replaces the earlier one, so a retry does not
        // double the text.
        chunks[body["seq"].get<int64_t>()] = body["text"].get<std::string>();
      }
      res.set_content(R"({"cancel":false})", "application/json");
      return;
    }
    recordedRequest r;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.bodySize = req.body.size();
    std::function<cannedReply(const recordedRequest&)> a;
    {
      std::lock_guard<std::mutex> g(mu);
      // For a body above the limit only bodySize is kept, which holds the full length either way.
      if (r.bodySize <= keepBodyBytes) r.body = req.body;
      requests.push_back(r);
      a = answer;
    }
    // The function runs after the lock is released, so it may call snapshot() or logText() without
    // a deadlock.
    cannedReply c = a ? a(r) : cannedReply{};
    res.status = c.status;
    for (const auto& [k, v] : c.headers) res.set_header(k.c_str(), v);
    if (!c.body.empty()) res.set_content(c.body, c.contentType.c_str());
  });
  // One request per connection: the client's pooled connections would otherwise hold stop() up.
  srv.set_keep_alive_max_count(1);
  port = srv.bind_to_any_port("127.0.0.1");
  th = std::thread([this] { srv.listen_after_bind(); });
  for (int i = 0; i < 5000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!srv.is_running()) ADD_FAILURE() << "loopback plane did not start";
}

recordingPlane::~recordingPlane() {
  srv.stop();
  th.join();
}

std::string recordingPlane::url() const { return "http://127.0.0.1:" + std::to_string(port); }

config recordingPlane::cfg(const std::string& stateDir) const {
  config c;
  c.apiURL = url();
  c.stateDir = stateDir;
  c.name = "test-agent";
  return c;
}

std::vector<recordedRequest> recordingPlane::snapshot() {
  std::lock_guard<std::mutex> g(mu);
  return requests;
}

std::string recordingPlane::logText() {
  std::lock_guard<std::mutex> g(mu);
  std::string all;
  for (const auto& [seq, text] : chunks) all += text;
  return all;
}

std::unique_ptr<logStream> streamFor(recordingPlane& plane, const job& j) {
  return newLogStream(plane.cfg(), "log-token", j, nullptr);
}

// The stream is closed before the text is read, so whatever it sends while closing is included.
std::string closeAndRead(recordingPlane& plane, logStream& ls) {
  ls.close();
  return plane.logText();
}

// A failure at either step marks the test as failed but lets it run on.
void putFile(const std::string& path, const std::string& content) {
  auto err = makeDirs(dirName(hostPathStyle(), path), 0755);
  if (!err) err = writeFile(path, content, 0644);
  if (err) ADD_FAILURE() << err.text;
}

std::string getFile(const std::string& path) {
  std::string s;
  if (readFile(path, s)) return "<missing>";
  return s;
}

}  // namespace fx::test
