// The OpenSSH server fixture. POSIX only, like the server program it drives.
#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"

extern char** environ;

namespace fx {
namespace {

// The timeout message in launch spells out this number, so change both together.
constexpr auto listenWait = std::chrono::seconds(15);

// Writes the private key to path and the public key to path.pub. The path has to be new, because
// ssh-keygen asks before it overwrites a file.
error keygen(const std::string& path) {
  processSpec spec;
  spec.program = "ssh-keygen";
  spec.args = {"-q", "-t", "ed25519", "-N", "", "-C", "ferrolux-test", "-f", path};
  result<processOutput> r = runProcess(spec, captureMode::combined);
  if (r.err) return makeError("ssh-keygen " + path + ": " + r.err.text + ": " + r.value.output);
  return noError();
}

// A loopback port that was free a moment ago.
error freePort(int& port) {
  // Binding port 0 makes the kernel pick a port, and getsockname tells which. The socket is closed
  // before sshd starts, so another process can take the port in between; startSSHD retries for
  // that reason.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return makeError("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t n = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  ::close(fd);
  if (!ok) return makeError("no free loopback port");
  port = ntohs(a.sin_port);
  return noError();
}

std::string currentUser() {
  // Uses the effective user, the one sshd will run as. An account without a passwd entry gives "",
  // which startSSHD reports as an error.
  if (passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "";
}

// Runs at each launch, so a newly picked port or a new host key reaches the server through a
// rewritten file.
error writeConfig(const sshdServer& s, std::string& cfgPath) {
  cfgPath = joinPath(s.dir, "sshd_config");
  std::string cfg;
  cfg += "ListenAddress 127.0.0.1\n";
  cfg += "Port " + std::to_string(s.port) + "\n";
  cfg += "HostKey " + s.hostKey + "\n";
  cfg += "AuthorizedKeysFile " + joinPath(s.dir, "authorized_keys") + "\n";
  cfg += "PubkeyAuthentication yes\n";
  cfg += "PasswordAuthentication no\n";
  cfg += "KbdInteractiveAuthentication no\n";
  cfg += "UsePAM no\n";
  // Root may log in, but not by password: when the tests run as root, AllowUsers names root and
  // the client key must still work.
  cfg += "PermitRootLogin prohibit-password\n";
  cfg += "PidFile " + joinPath(s.dir, "sshd.pid") + "\n";
  // With strict modes sshd would refuse the key file if its folders' owners or permissions did not
  // suit it, which depends on where the temporary directory lies.
  cfg += "StrictModes no\n";
  cfg += "AllowUsers " + s.user + "\n";
  cfg += "PrintMotd no\n";
  cfg += "UseDNS no\n";
  // Sessions find the stand-in programs before the system's.
  cfg += "SetEnv PATH=" + s.binDir + ":/usr/local/bin:/usr/bin:/bin\n";
  return writeFile(cfgPath, cfg, 0600);
}

error launch(sshdServer& s) {
  std::string cfgPath;
  if (error e = writeConfig(s, cfgPath)) return e;
  // The old log has to go first. After a restart on the same port its "Server listening" line
  // would match at once, before the new server listens.
  ignoreError(removeTree(s.logPath));

  // Standard streams on the null device: the server logs to its own file, and nothing of it (or of
  // its sessions) can block on a pipe that nobody reads.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // -D keeps sshd in the foreground, so the spawned pid is the server itself and can be waited for
  // and signalled. sshd also wants to be started by its absolute path.
  std::vector<std::string> argv = {sshdProgram, "-D", "-E", s.logPath, "-f", cfgPath};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, sshdProgram, &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return makeError(std::string("start sshd: ") + std::strerror(rc));
  s.pid = pid;

  const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(s.port);
  auto until = std::chrono::steady_clock::now() + listenWait;
  while (std::chrono::steady_clock::now() < until) {
    if (sshdLog(s).find(ready) != std::string::npos) return noError();
    int status = 0;
    if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
      // waitpid has reaped the process, so its id may be reused; clearing it keeps stopSSHD from
      // signalling a stranger.
      s.pid = 0;
      return makeError("sshd ended at start (status " + std::to_string(status) + "): " + sshdLog(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves no server behind on failure, so a further attempt starts with pid 0.
  stopSSHD(s);
  return makeError("sshd did not listen within 15s: " + sshdLog(s));
}

error newHostKey(sshdServer& s) {
  // The counter goes up first, giving host_key_1, then host_key_2. Each key gets a file of its
  // own, and s.hostKey names the newest.
  s.hostKey = joinPath(s.dir, "host_key_" + std::to_string(++s.hostKeys));
  return keygen(s.hostKey);
}

}  // namespace

bool sshdInstalled() { return ::access(sshdProgram, X_OK) == 0; }

sshdServer::~sshdServer() {
  // The server goes before its directory, as it still writes its log there.
  stopSSHD(*this);
  if (!dir.empty()) ignoreError(removeTree(dir));
}

error startSSHD(sshdServer& s) {
  if (error e = makeTempDir("ferrolux-sshd-", s.dir)) return e;
  s.binDir = joinPath(s.dir, "bin");
  s.logPath = joinPath(s.dir, "sshd.log");
  s.user = currentUser();
  if (s.user.empty()) return makeError("no name for the current user");
  if (error e = makeDirs(s.binDir, 0755)) return e;
  // Privilege separation wants its empty directory when the server runs as root.
  if (::geteuid() == 0 && !pathExists("/run/sshd")) {
    if (error e = makeDirs("/run/sshd", 0755)) return e;
  }
  if (error e = newHostKey(s)) return e;

  const std::string clientKey = joinPath(s.dir, "client_key");
  if (error e = keygen(clientKey)) return e;
  if (error e = readFile(clientKey, s.clientKey)) return e;
  std::string pub;
  if (error e = readFile(clientKey + ".pub", pub)) return e;
  if (error e = writeFile(joinPath(s.dir, "authorized_keys"), pub, 0600)) return e;

  // The port is free when picked but may be taken before sshd binds it: a few tries.
  error last;
  // Each try picks another port, and launch writes it into the configuration. Any launch error
  // leads to the next try, and the last one is returned after three.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (error e = freePort(s.port)) return e;
    last = launch(s);
    if (!last) return noError();
  }
  return last;
}

error restartSSHD(sshdServer& s, bool freshHostKey) {
  stopSSHD(s);
  if (freshHostKey) {
    if (error e = newHostKey(s)) return e;
  }
  // Keeps s.port and makes one attempt only, since a different port would break the promise to
  // come back on the same one.
  return launch(s);
}

void stopSSHD(sshdServer& s) {
  // Makes repeated calls harmless. It also keeps 0 away from kill, which would signal the caller's
  // own process group.
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A result of 0 means the server still runs. It gets five seconds to act on SIGTERM, then
  // SIGKILL and a blocking wait, so no zombie stays.
  while (::waitpid(s.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(s.pid, SIGKILL);
      (void)::waitpid(s.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.pid = 0;
}

void killRemoteGroup(const std::string& pidFile) {
  std::string text;
  if (readFile(pidFile, text)) return;
  int pid = std::atoi(std::string(trimSpace(text)).c_str());
  // The minus sign addresses the whole group. atoi gives 0 for text that is no number, and kill
  // would take 0 as the caller's own group and -1 as nearly every process, hence the bound.
  if (pid > 1) ::kill(-pid, SIGKILL);
}

std::string sshdLog(const sshdServer& s) {
  std::string text;
  // A log not yet created reads as empty text, so the polling in launch just goes on.
  ignoreError(readFile(s.logPath, text));
  return text;
}

}  // namespace fx
