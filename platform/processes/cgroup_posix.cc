#include "platform/processes/cgroup_posix_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files/fd_posix_internal.h"

namespace fx {

namespace {

std::string readSmallFile(const char* path) {
  std::string out;
  uniqueFd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescapeMountPath(const std::string& s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The directory of this process's group in the cgroup v2 hierarchy; empty when there is none.
std::string ownCgroupDir() {
  // "0::/PATH" in /proc/self/cgroup: the unified hierarchy.
  std::string rel;
  const std::string groups = readSmallFile("/proc/self/cgroup");
  size_t at = 0;
  while (at < groups.size()) {
    size_t end = groups.find('\n', at);
    if (end == std::string::npos) end = groups.size();
    if (groups.compare(at, 3, "0::") == 0) rel = groups.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  if (rel.empty() || rel[0] != '/' || rel.find(" (deleted)") != std::string::npos) return "";
  // The cgroup2 mount that shows that path: "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - cgroup2 ...".
  const std::string mounts = readSmallFile("/proc/self/mountinfo");
  at = 0;
  while (at < mounts.size()) {
    size_t end = mounts.find('\n', at);
    if (end == std::string::npos) end = mounts.size();
    const std::string line = mounts.substr(at, end - at);
    at = end + 1;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    char root[4096], point[4096];
    if (std::sscanf(line.c_str(), "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
    const std::string r = unescapeMountPath(root);
    std::string mp = unescapeMountPath(point);
    if (r == "/") return rel == "/" ? mp : mp + rel;
    if (rel == r) return mp;
    if (rel.compare(0, r.size(), r) == 0 && rel[r.size()] == '/') return mp + rel.substr(r.size());
  }
  return "";
}

bool writeText(const std::string& path, const std::string& text) {
  uniqueFd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!f) return false;
  ssize_t w;
  do w = ::write(f.get(), text.data(), text.size());
  while (w < 0 && errno == EINTR);
  return w == static_cast<ssize_t>(text.size());
}

// Empty groups "ferrolux-<pid>" below dir whose agent is gone: what a guard that did not get to the
// end of its work left.
void removeStaleGroups(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "ferrolux-", 9) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(e->d_name + 9, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::rmdir((dir + "/" + e->d_name).c_str());  // fails, as it should, while anything is inside
  }
  ::closedir(d);
}

}  // namespace

agentCgroup makeAgentCgroup() {
  agentCgroup g;
  const std::string own = ownCgroupDir();
  if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0) return g;
  removeStaleGroups(own);
  const std::string dir = own + "/ferrolux-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return g;
  g.dir = dir;
  g.parent = own;
  return g;
}

bool moveIntoCgroup(const std::string& dir) { return writeText(dir + "/cgroup.procs", "0\n"); }

}  // namespace fx
