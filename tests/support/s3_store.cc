/*
 * Reads the S3 test server's settings from the environment and runs a TCP relay that can cut off
 * its replies. For each client the acceptor thread of startRelay dials the server and starts two
 * pumps, one for each direction. The reply pumps add to one shared byte count, and reaching the
 * limit makes a pump call cutAll. The mutex guards the list of sockets, which threads shut down
 * but leave open; the destructor closes them once the threads are joined.
 */
#include "support/s3_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "plane/settings.h"

namespace fx::test {

std::optional<storeSettings> testStore(std::string* why) {
  storeSettings st;
  st.endpoint = ::fx::env("FERROLUX_TEST_S3_ENDPOINT", "");
  st.bucket = ::fx::env("FERROLUX_TEST_S3_BUCKET", "");
  st.region = ::fx::env("FERROLUX_TEST_S3_REGION", "us-east-1");
  st.accessKey = ::fx::env("FERROLUX_TEST_S3_ACCESS_KEY", "");
  st.secretKey = ::fx::env("FERROLUX_TEST_S3_SECRET_KEY", "");
  if (st.endpoint.empty() || st.bucket.empty() || st.accessKey.empty() || st.secretKey.empty()) {
    if (why != nullptr) {
      *why =
          "no S3 server for these tests: FERROLUX_TEST_S3_ENDPOINT is not set (scripts/ci-s3.sh starts the "
          "store of tests/s3/s3-fixture.sh and sets it)";
    }
    return std::nullopt;
  }
  return st;
}

std::string uniqueName(const std::string& stem) {
  static std::atomic<int> serial{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The process id separates programs running at once, the time separates runs, and the counter
  // separates two calls within the same microsecond.
  return stem + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
         std::to_string(++serial);
}

namespace {

int connectTo(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Drops every connection and the listening port, once.
void cutAll(cuttingRelay& r) {
  // The exchange lets one caller through, whether that is a reply pump or the destructor. The flag
  // is set before the sockets are shut down, so the acceptor sees it when its accept4 wakes.
  if (r.cut.exchange(true)) return;
  std::lock_guard<std::mutex> lock(r.mu);
  // Shutting down wakes pumps blocked in read or write. Closing here would free the numbers for
  // reuse while pumps still hold them.
  for (int fd : r.fds) shutdown(fd, SHUT_RDWR);
  shutdown(r.listenFd, SHUT_RDWR);
}

void pump(cuttingRelay& r, int from, int to, bool reply) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (reply && r.cutAfter >= 0) {
      const int64_t room = r.cutAfter - r.relayed.load();
      if (room <= 0) break;
      // Trims the last block to the limit: with cutAfter 1000 and 900 bytes relayed, a read of 300
      // passes on 100.
      if (n > room) n = static_cast<ssize_t>(room);
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    if (done < n) break;
    if (reply) r.relayed += n;
    if (reply && r.cutAfter >= 0 && r.relayed.load() >= r.cutAfter) break;
  }
  if (reply && r.cutAfter >= 0 && r.relayed.load() >= r.cutAfter) {
    cutAll(r);
    return;
  }
  // Hands on the end of the stream in this direction only, so a reply can still flow after the
  // client has finished sending.
  shutdown(to, SHUT_WR);
}

}  // namespace

cuttingRelay::~cuttingRelay() {
  cutAll(*this);
  if (acceptor.joinable()) acceptor.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Needed even after cutAll: the acceptor may have added a connection after the cut, and its
    // pumps would block the joins below.
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pumps) {
    if (t.joinable()) t.join();
  }
  for (int fd : fds) close(fd);
  if (listenFd >= 0) close(listenFd);
}

std::unique_ptr<cuttingRelay> startRelay(const std::string& endpoint, int64_t cutAfter) {
  auto r = std::make_unique<cuttingRelay>();
  r->cutAfter = cutAfter;
  // http://127.0.0.1:PORT
  const size_t colon = endpoint.rfind(':');
  const size_t hostStart = endpoint.find("//");
  if (colon == std::string::npos || hostStart == std::string::npos) return nullptr;
  r->upstreamHost = endpoint.substr(hostStart + 2, colon - hostStart - 2);
  r->upstreamPort = std::atoi(endpoint.c_str() + colon + 1);
  r->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(r->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(r->listenFd, 16) != 0 ||
      getsockname(r->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return nullptr;
  // The bind asked for port 0, so the number the kernel chose is known only from getsockname.
  r->port = ntohs(a.sin_port);
  cuttingRelay* self = r.get();
  r->acceptor = std::thread([self] {
    for (;;) {
      const int client = accept4(self->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || self->cut.load()) {
        if (client >= 0) close(client);
        return;
      }
      const int server = connectTo(self->upstreamHost, self->upstreamPort);
      std::lock_guard<std::mutex> lock(self->mu);
      self->fds.push_back(client);
      if (server < 0) {
        shutdown(client, SHUT_RDWR);
        continue;
      }
      self->fds.push_back(server);
      self->pumps.emplace_back(pump, std::ref(*self), client, server, false);
      self->pumps.emplace_back(pump, std::ref(*self), server, client, true);
    }
  });
  return r;
}

std::string relayEndpoint(const cuttingRelay& r) { return "http://127.0.0.1:" + std::to_string(r.port); }

}  // namespace fx::test
