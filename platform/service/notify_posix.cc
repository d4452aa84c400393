// The notify protocol on POSIX hosts: an unbound datagram socket, one sendto per message.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/service/notify.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {
namespace {

struct notifyTarget {
  std::mutex mu;
  std::string socketPath;  // as NOTIFY_SOCKET gave it; empty: not supervised
  int fd = -1;
};

notifyTarget& target() {
  static notifyTarget* t = new notifyTarget;  // never destroyed: the heartbeat thread sends to the end
  return *t;
}

}  // namespace

void takeSupervisorSocket() {
  notifyTarget& t = target();
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::lock_guard lk(t.mu);
  if (v != nullptr) t.socketPath = v;
  ::unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): at start-up, before other threads read it
}

bool supervised() {
  notifyTarget& t = target();
  std::lock_guard lk(t.mu);
  return !t.socketPath.empty();
}

error notifySupervisor(std::string_view message) {
  notifyTarget& t = target();
  std::lock_guard lk(t.mu);
  if (t.socketPath.empty()) return noError();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = t.socketPath;
  if ((p[0] != '/' && p[0] != '@') || p.size() >= sizeof addr.sun_path)
    return makeError("NOTIFY_SOCKET: not a unix socket path: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (p[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  if (t.fd < 0) {
    t.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t.fd < 0) return makeError("notify socket: " + errnoText(errno));
  }
  for (;;) {
    ssize_t k = ::sendto(t.fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    if (k >= 0) return noError();
    if (errno == EINTR) continue;
    return pathError("notify", p, errno);
  }
}

}  // namespace fx
