// A private OpenSSH server on loopback for deployment tests: its own host key, configuration,
// authorized key and session PATH (a directory of stand-in programs first), run as the current user.
#pragma once

#include <string>

#include "platform/text/error.h"

namespace fx {

inline constexpr const char* sshdProgram = "/usr/sbin/sshd";

// Whether the OpenSSH server program is installed.
bool sshdInstalled();

struct sshdServer {
  std::string dir;        // temporary directory that holds everything below; removed at the end
  std::string binDir;     // first on the PATH of every session
  std::string user;       // the account that logs in (the current user)
  std::string clientKey;  // the private key text that the server accepts (OpenSSH form)
  std::string hostKey;    // path of the current host key
  std::string logPath;    // sshd's own log
  int port = 0;
  int hostKeys = 0;  // host keys made so far
  int pid = 0;       // the running server, 0 when none

  sshdServer() = default;
  sshdServer(const sshdServer&) = delete;
  sshdServer& operator=(const sshdServer&) = delete;
  ~sshdServer();
};

// Makes the keys and the configuration, picks a free loopback port and starts the server; returns when
// it listens (bounded wait).
error startSSHD(sshdServer& s);
// Stops the server and starts it again on the same port, with a freshly made host key when asked.
error restartSSHD(sshdServer& s, bool newHostKey);
// Stops the server (bounded); safe to call more than once.
void stopSSHD(sshdServer& s);
// Ends the process group whose leader's id is in pidFile: a remote command that outlived its client
// (sessions lead their own groups). A missing file is no error.
void killRemoteGroup(const std::string& pidFile);
// sshd's log so far (for failure messages).
std::string sshdLog(const sshdServer& s);

}  // namespace fx
