// The guard of the process groups of running trees on POSIX hosts, which ends them when the agent
// dies, and the agent's own control group.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/processes/cgroup_posix_internal.h"
#include "platform/processes/process.h"
#include "platform/processes/process_posix_internal.h"
#include "platform/runtime/locks.h"

extern char** environ;

namespace fx {

namespace {

// The guard of the process groups of running trees: a shell of its own, in its own process group and
// deaf to the stop signals, that reads "+GROUP" and "-GROUP" lines from a socket whose other end only
// this process holds. When this process ends in any way (SIGKILL, a crash, the OOM killer), the
// socket reaches its end and the guard kills every group still listed, so that no tree of a step
// outlives the agent. Where the agent has a control group of its own ("=DIR": the guard is outside
// it), the guard also kills everything in that group and removes it: what left every process group
// and session, and even a process that keeps changing its pid, cannot leave the control group.
const char* const kGuardScript =
    "trap '' INT TERM HUP QUIT PIPE\n"
    "groups=' '\n"
    "cg=\n"
    "while IFS= read -r line; do\n"
    "  case $line in\n"
    "    +*) groups=\"$groups${line#+} \" ;;\n"
    "    -*) g=\" ${line#-} \"\n"
    "        case $groups in *\"$g\"*) groups=\"${groups%%\"$g\"*} ${groups#*\"$g\"}\" ;; esac ;;\n"
    "    =*) cg=${line#=} ;;\n"
    "  esac\n"
    "done\n"
    "for g in $groups; do kill -9 -$g 2>/dev/null; done\n"
    "[ -n \"$cg\" ] || exit 0\n"
    "if [ -e \"$cg/cgroup.kill\" ]; then\n"
    "  echo 1 > \"$cg/cgroup.kill\"\n"
    "else\n"
    // Without cgroup.kill (before Linux 5.14): frozen where the kernel can (5.2), nothing inside
    // forks while it is killed; else round after round.
    "  [ -e \"$cg/cgroup.freeze\" ] && echo 1 > \"$cg/cgroup.freeze\"\n"
    "  n=0\n"
    "  while [ $n -lt 200 ] && read -r p < \"$cg/cgroup.procs\"; do\n"
    "    while read -r p; do kill -9 \"$p\" 2>/dev/null; done < \"$cg/cgroup.procs\"\n"
    "    n=$((n + 1))\n"
    "  done\n"
    "  [ -e \"$cg/cgroup.freeze\" ] && echo 0 > \"$cg/cgroup.freeze\"\n"
    "fi\n"
    "n=0\n"
    "while [ $n -lt 500 ] && read -r p < \"$cg/cgroup.procs\"; do sleep 0.01; n=$((n + 1)); done\n"
    "rmdir \"$cg\" 2>/dev/null\n"
    "exit 0\n";

struct groupGuard {
  mutex mu;
  bool tried FX_GUARDED_BY(mu) = false;
  uniqueFd sock FX_GUARDED_BY(mu);  // our end; none when the guard could not be started, or ended
  pid_t pid FX_GUARDED_BY(mu) = -1;
  agentCgroup cgroup FX_GUARDED_BY(mu);  // the agent's control group, when it is in one
};

groupGuard& guard() {
  static groupGuard* g = new groupGuard;  // never destroyed: its socket must stay open to the end
  return *g;
}

void startGuardLocked(groupGuard& g) FX_REQUIRES(g.mu) {
  g.tried = true;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  uniqueFd ours = aboveStdio(sv[0]);
  uniqueFd theirs = aboveStdio(sv[1]);
  if (!ours || !theirs) return;
  fileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, theirs.get(), 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  spawnAttrs at;
  planAttributes(at, true);
  const char* argv[] = {"sh", "-c", kGuardScript, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", &fa.fa, &at.at, const_cast<char**>(argv), environ) != 0) return;
  g.sock = std::move(ours);
  g.pid = pid;
}

void sendGuardLocked(groupGuard& g, const std::string& line) FX_REQUIRES(g.mu) {
  if (!g.sock) return;
  // A guard that has died costs the protection, never the agent: no SIGPIPE, the error ignored.
  ssize_t w;
  do w = ::send(g.sock.get(), line.data(), line.size(), MSG_NOSIGNAL);
  while (w < 0 && errno == EINTR);
}

}  // namespace

void tellGuard(char op, pid_t group) {
  groupGuard& g = guard();
  lockGuard lk(g.mu);
  if (!g.tried) startGuardLocked(g);
  sendGuardLocked(g, op + std::to_string(group) + "\n");
}

// Where the hierarchy allows it: a control group of the agent's own, the guard started outside it
// first and told of it, then the agent moved in. Whatever fails leaves the agent where it was.
void enterAgentCgroup() {
  agentCgroup cg = makeAgentCgroup();
  if (cg.dir.empty()) return;
  groupGuard& g = guard();
  lockGuard lk(g.mu);
  if (!g.tried) startGuardLocked(g);
  if (!g.sock || cg.dir.find('\n') != std::string::npos || !moveIntoCgroup(cg.dir)) {
    ::rmdir(cg.dir.c_str());
    return;
  }
  sendGuardLocked(g, "=" + cg.dir + "\n");
  g.cgroup = cg;
}

pid_t guardPid() {
  lockGuard lk(guard().mu);
  return guard().pid;
}

void endProcessGuard() {
  groupGuard& g = guard();
  pid_t pid;
  {
    lockGuard lk(g.mu);
    g.tried = true;  // no guard is started after this
    if (!g.sock) return;
    // Out of the control group first, which the guard empties: back where the agent came from, or,
    // should that fail, the guard leaves the group alone.
    if (!g.cgroup.dir.empty() && !moveIntoCgroup(g.cgroup.parent)) sendGuardLocked(g, "=\n");
    // Its end of the socket reaches its end: the guard kills what is still listed and exits.
    g.sock.reset();
    pid = g.pid;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace fx
