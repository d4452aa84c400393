// TCP on POSIX hosts. The listening socket has SO_REUSEADDR, so that a restart binds again over
// lingering connections, and no SO_REUSEPORT, which would let a second process share the port.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/tcp.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {
namespace {

// Fractions are dropped: 0.9 ms becomes 0, which makes poll check once without waiting.
int millis(duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// True means the next call has something to report, not that it will succeed: poll also counts an
// error or a hang-up, which recv or send then returns.
bool waitFor(int fd, short events, duration timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int k = ::poll(&p, 1, millis(timeout));
    if (k < 0 && errno == EINTR) continue;
    return k == 1;
  }
}

}  // namespace

// Tries the resolved addresses in order and keeps the first that can be bound and listened on; out
// and boundPort are set only on success, and otherwise the last address's error is returned.
error listenTcp(const std::string& host, int port, socketHandle& out, int& boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0)
    return makeError(host + ": " + ::gai_strerror(e));
  error last = makeError(host + ": no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Close-on-exec keeps programs this process starts from inheriting the listener and holding
    // its port.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = makeError("socket: " + errnoText(errno));
      continue;
    }
    int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      // errno is turned into text before close, which may overwrite it.
      last = makeError(errnoText(errno));
      ::close(fd);
      continue;
    }
    // With port 0 the number is known only after bind, so it is read back from the socket;
    // sockaddr_storage has room for either family.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    out = fd;
    ::freeaddrinfo(found);
    return noError();
  }
  ::freeaddrinfo(found);
  return last;
}

socketHandle acceptConnection(socketHandle listener) {
  for (;;) {
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // An interrupted call or a peer that gave up while queued says nothing against the listener,
    // so neither is reported.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return noSocket;
  }
}

long long readSome(socketHandle s, char* buf, std::size_t n, duration timeout) {
  if (!waitFor(static_cast<int>(s), POLLIN, timeout)) return -1;
  for (;;) {
    ssize_t k = ::recv(static_cast<int>(s), buf, n, 0);
    if (k < 0 && errno == EINTR) continue;
    return k;
  }
}

bool writeAll(socketHandle s, std::string_view text, duration timeout) {
  while (!text.empty()) {
    if (!waitFor(static_cast<int>(s), POLLOUT, timeout)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // end the process.
    ssize_t k = ::send(static_cast<int>(s), text.data(), text.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // send may take only part: if 4096 of 10000 bytes go out, the loop waits again with 5904 left.
    text.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

void closeSocket(socketHandle s) {
  if (s != noSocket) ::close(static_cast<int>(s));
}

}  // namespace fx
