// TCP for the agent's own small listener: a listening socket that is this process's alone (a second
// process asking for the same address and port is refused, no port sharing), accepted connections,
// and reads and writes bounded in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

using socketHandle = std::intptr_t;  // a descriptor (POSIX) or a SOCKET (Windows); -1: none
inline constexpr socketHandle noSocket = -1;

// Listens on host (a numeric IPv4 or IPv6 address, or a name that resolves to one) and port; port 0
// picks a free one, and *boundPort is the port listened on.
[[nodiscard]] error listenTcp(const std::string& host, int port, socketHandle& out, int& boundPort);
// The next connection, or noSocket when accepting failed.
socketHandle acceptConnection(socketHandle listener);
// Up to n bytes; 0 at the end of the stream, -1 on failure or when nothing came within timeout.
long long readSome(socketHandle s, char* buf, std::size_t n, duration timeout);
// The whole text, each write waiting at most timeout; false on failure.
bool writeAll(socketHandle s, std::string_view text, duration timeout);
void closeSocket(socketHandle s);

}  // namespace fx
