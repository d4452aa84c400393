/*
 * Answers small HTTP requests: one detached thread accepts connections and hands each to a
 * detached thread of its own, which reads the request head, has parseRequestHead turn it into a
 * path or a refusal status, and sends one response. The handler and the count of busy connections
 * sit behind shared pointers, so they outlive the return of serveHttp. Header fields after the
 * request line are not interpreted.
 */
#include "platform/net/http_serve.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/text/text.h"

namespace fx {
namespace {

constexpr std::size_t headLimit = 8192;
constexpr auto requestTime = std::chrono::seconds(5);
constexpr int connectionsAtOnce = 4;

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
  }
  return "Status";
}

void answer(socketHandle s, const httpAnswer& a, bool headOnly) {
  std::string out = formatf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n",
                            a.status, reason(a.status), a.contentType, a.body.size());
  if (a.status == 405) out += "Allow: GET, HEAD\r\n";
  out += "\r\n";
  // A HEAD answer still carries the Content-Length of the body it leaves out.
  if (!headOnly) out += a.body;
  (void)writeAll(s, out, requestTime);
}

void serveConnection(socketHandle s, const httpHandler& handler) {
  // One deadline covers the whole head, so a client sending a byte at a time cannot renew its 5 s.
  const auto deadline = std::chrono::steady_clock::now() + requestTime;
  std::string head;
  char buf[2048];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // The size is tested before a read, so head can reach 8191 + 2048 = 10239 bytes.
    if (left <= std::chrono::steady_clock::duration::zero() || head.size() >= headLimit) break;
    long long k = readSome(s, buf, sizeof buf, std::chrono::duration_cast<duration>(left));
    if (k <= 0) break;
    head.append(buf, static_cast<size_t>(k));
    end = head.find("\r\n\r\n");
    if (end == std::string::npos) end = head.find("\n\n");
  }
  if (end == std::string::npos) {
    // A timeout, a failed read or an early end of the stream gets no answer; only an oversized
    // head does.
    if (head.size() >= headLimit) answer(s, {431, "text/plain; charset=utf-8", "request too large\n"}, false);
    return;
  }
  parsedRequest req = parseRequestHead(std::string_view(head).substr(0, end));
  if (req.refuse) {
    answer(s, {req.refuse, "text/plain; charset=utf-8", req.refuse == 405 ? "GET only\n" : "bad request\n"}, false);
    return;
  }
  answer(s, handler(req.path), req.head);
}

}  // namespace

parsedRequest parseRequestHead(std::string_view head) {
  parsedRequest r;
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  // A missing first space carries npos into sp2, so the next test covers both.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
      line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    r.refuse = 400;
    return r;
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The target is checked before the method, so "OPTIONS * HTTP/1.1" yields 400, not 405.
  if (target.empty() || target[0] != '/') {
    r.refuse = 400;
    return r;
  }
  if (method != "GET" && method != "HEAD") {
    r.refuse = 405;
    return r;
  }
  r.head = method == "HEAD";
  r.path = std::string(target.substr(0, target.find('?')));
  return r;
}

void serveHttp(socketHandle listener, httpHandler handler) {
  // Connection threads call this one handler concurrently, so it must tolerate that.
  auto shared = std::make_shared<const httpHandler>(std::move(handler));
  std::thread([listener, shared] {
    auto busy = std::make_shared<std::atomic<int>>(0);
    for (;;) {
      socketHandle s = acceptConnection(listener);
      if (s == noSocket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // fetch_add returns the count before this connection: the fifth sees 4, takes its increment
      // back and is closed.
      if (busy->fetch_add(1) >= connectionsAtOnce) {
        busy->fetch_sub(1);
        closeSocket(s);
        continue;
      }
      std::thread([s, busy, shared] {
        serveConnection(s, *shared);
        closeSocket(s);
        busy->fetch_sub(1);
      }).detach();
    }
  }).detach();
}

}  // namespace fx
