// Start, stop and the one request path of the local control plane: record, override or
// authorise and handle, delay, answer.
#include <algorithm>
#include <memory>
#include <utility>

#include "devplane/devplane_state.h"

namespace fx {

namespace {

constexpr std::size_t maxBodyBytes = 60u * 1024 * 1024;

recordedRequest recordOf(const httplib::Request& req) {
  recordedRequest r;
  r.method = req.method;
  std::string target = req.target.empty() ? req.path : req.target;
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.bodySize = req.body.size();
  r.arrival = std::chrono::steady_clock::now();
  return r;
}

bool authorised(const devPlane& dp, const recordedRequest& r) {
  if (!dp.opts.requireAuth || r.path == "/api/agents/register") return true;
  auto auth = findHeader(r, "Authorization");
  return auth && *auth == "Bearer " + dp.token;
}

// The reply to one request: the test's override where it answers alone, else the usual handling
// (with the override's headers, delay and connection reset, where it gives them).
devReply replyTo(devPlane& dp, recordedRequest& req, const devOverride& fn) {
  std::optional<devReply> custom;
  if (fn) custom = fn(req);
  if (custom && !custom->handleAsUsual) return std::move(*custom);

  devReply reply;
  handlerReply usual;
  if (!authorised(dp, req))
    usual = {401, jsonError("unauthorized"), "application/json"};
  else
    usual = handleMessage(dp, req);
  reply.status = usual.status;
  reply.body = std::move(usual.body);
  reply.contentType = std::move(usual.contentType);
  if (custom) {
    reply.headers = custom->headers;
    reply.delayMs = custom->delayMs;
    reply.resetConnection = custom->resetConnection;
  }
  return reply;
}

// Puts the reply into the server's response.
void writeReply(devReply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.resetConnection) {
    // Announce the whole body, send half of it and fail: the library closes the connection.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_content_provider(body->empty() ? 1 : body->size(), reply.contentType,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t half = body->size() / 2;
                               if (offset >= half) return false;
                               return sink.write(body->data() + offset, std::min(length, half - offset));
                             });
    return;
  }
  if (reply.body.size() > (1u << 20)) {
    // A large reply is streamed from the one copy rather than copied into the response.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_content_provider(body->size(), reply.contentType,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                             });
    return;
  }
  if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
}

void serve(devPlane& dp, const httplib::Request& hreq, httplib::Response& res) {
  recordedRequest req = recordOf(hreq);
  std::size_t index;
  devOverride fn;
  {
    std::lock_guard lock(dp.mu);
    index = dp.log.size();
    dp.log.push_back(req);
    fn = dp.override;
  }

  devReply reply = replyTo(dp, req, fn);

  {
    std::lock_guard lock(dp.mu);
    req.replyStatus = reply.status;
    req.handled = true;
    dp.log[index] = std::move(req);
  }
  dp.changed.notify_all();

  if (reply.delayMs > 0) {
    std::unique_lock lock(dp.mu);
    dp.changed.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [&] { return dp.stopping; });
  }
  writeReply(reply, res);
}

}  // namespace

void devPlaneDeleter::operator()(devPlane* p) const {
  if (!p) return;
  stopDevPlane(*p);
  delete p;
}

devPlaneHandle startDevPlane(devPlaneOptions options, std::string* err) {
  auto fail = [&](std::string text) {
    if (err) *err = std::move(text);
    return devPlaneHandle();
  };
  if (!isLoopbackHost(options.host)) return fail("refusing to listen on " + options.host + ": loopback addresses only");

  devPlaneHandle dp(new devPlane);
  dp->opts = std::move(options);
  dp->token = dp->opts.agentToken.empty() ? randomHexToken() : dp->opts.agentToken;
  for (auto& j : dp->opts.jobs) dp->pendingJobs.push_back(j);

  auto& svr = dp->server;
  svr.set_payload_max_length(maxBodyBytes);
  svr.set_keep_alive_timeout(1);
  svr.set_tcp_nodelay(true);  // headers and body of a reply go out without waiting for an ACK
  svr.set_read_timeout(5);
  svr.set_write_timeout(5);
  devPlane* self = dp.get();
  httplib::Server::Handler handler = [self](const httplib::Request& req, httplib::Response& res) {
    serve(*self, req, res);
  };
  const std::string any = "[\\s\\S]*";
  svr.Post(any, handler);
  svr.Get(any, handler);
  svr.Put(any, handler);
  svr.Delete(any, handler);
  svr.Patch(any, handler);
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    res.status = 500;
    res.set_content(jsonError("internal error"), "application/json");
  });

  std::string host = dp->opts.host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (dp->opts.port == 0) {
    dp->boundPort = svr.bind_to_any_port(host);
    if (dp->boundPort <= 0) return fail("cannot listen on " + host + ": no port could be bound");
  } else {
    if (!svr.bind_to_port(host, dp->opts.port))
      return fail("cannot listen on " + host + ":" + std::to_string(dp->opts.port));
    dp->boundPort = dp->opts.port;
  }
  dp->listener = std::thread([self] { self->server.listen_after_bind(); });
  // stop() only takes effect once the loop runs, so do not hand out the handle before that.
  for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!svr.is_running()) {
    dp->listener.detach();
    (void)dp.release();  // left to the listener thread, which may still use it
    return fail("the server did not start");
  }
  return dp;
}

void stopDevPlane(devPlane& dp) {
  {
    std::lock_guard lock(dp.mu);
    if (dp.stopping) return;
    dp.stopping = true;
  }
  dp.changed.notify_all();
  dp.server.stop();
  if (dp.listener.joinable()) dp.listener.join();
}

int port(const devPlane& dp) { return dp.boundPort; }

std::string baseUrl(const devPlane& dp) {
  std::string host = dp.opts.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(dp.boundPort);
}

std::string agentToken(const devPlane& dp) { return dp.token; }

void setOverride(devPlane& dp, devOverride fn) {
  std::lock_guard lock(dp.mu);
  dp.override = std::move(fn);
}

void addJob(devPlane& dp, nlohmann::json job) {
  std::lock_guard lock(dp.mu);
  dp.pendingJobs.push_back(std::move(job));
}

}  // namespace fx
