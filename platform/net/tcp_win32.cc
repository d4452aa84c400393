// TCP on Windows (Winsock). The listening socket has SO_EXCLUSIVEADDRUSE: Windows' SO_REUSEADDR
// would let another socket take the port over.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net/tcp.h"
#include "platform/text/win32_text_internal.h"

namespace fx {
namespace {

// Winsock calls fail until WSAStartup has run in the process. listenTcp triggers it, and call_once
// makes later or simultaneous calls harmless; the other functions rely on their sockets stemming
// from a listener made there.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsaText(int code) { return winErrorText(static_cast<unsigned long>(code)); }

// WSAPoll gives 0 on timeout and SOCKET_ERROR on failure, and both come out as false. An error or
// a hang-up on the socket counts as ready, so the recv or send that follows reports it.
bool waitFor(SOCKET s, short events, duration timeout) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) ==
         1;
}

}  // namespace

error listenTcp(const std::string& host, int port, socketHandle& out, int& boundPort) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo returns its Winsock error code directly, so the code goes to wsaText without
  // asking WSAGetLastError.
  if (int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0)
    return makeError(host + ": " + wsaText(e));
  std::string last = host + ": no address";  // the text of the last address's failure
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The handle is made non-inheritable, so child processes cannot keep the port occupied.
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = "socket: " + wsaText(::WSAGetLastError());
      continue;
    }
    // The option has effect only when set before bind.
    BOOL yes = TRUE;
    (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 16) != 0) {
      // The error code is fetched before closesocket, which may replace it.
      last = wsaText(::WSAGetLastError());
      ::closesocket(s);
      continue;
    }
    sockaddr_storage bound{};
    int len = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    // Port 0 lets the system choose, so the real port is read back, in network byte order, from
    // the bound address.
    boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    out = static_cast<socketHandle>(s);
    ::freeaddrinfo(found);
    return noError();
  }
  ::freeaddrinfo(found);
  return makeError(last);
}

socketHandle acceptConnection(socketHandle listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return noSocket;
  return static_cast<socketHandle>(s);
}

long long readSome(socketHandle s, char* buf, std::size_t n, duration timeout) {
  if (!waitFor(static_cast<SOCKET>(s), POLLRDNORM, timeout)) return -1;
  // recv takes an int length; the cap keeps a large n from turning negative, and a shorter read is
  // within the contract.
  int k = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(n > 65536 ? 65536 : n), 0);
  return k < 0 ? -1 : k;
}

bool writeAll(socketHandle s, std::string_view text, duration timeout) {
  while (!text.empty()) {
    if (!waitFor(static_cast<SOCKET>(s), POLLWRNORM, timeout)) return false;
    // Long texts go out in pieces: 100000 bytes are offered as 65536 and, if all were taken, then
    // 34464.
    int k = ::send(static_cast<SOCKET>(s), text.data(), static_cast<int>(text.size() > 65536 ? 65536 : text.size()), 0);
    if (k == SOCKET_ERROR) return false;
    text.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

void closeSocket(socketHandle s) {
  // noSocket is ignored, so a failed accept's result may be passed here.
  if (s != noSocket) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace fx
