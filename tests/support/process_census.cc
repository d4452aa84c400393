#include "support/process_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace fx::test {

namespace {

// The whole file, empty when it cannot be read (a process that is gone).
std::string readText(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The state letter of /proc/PID/stat, 0 when the process is gone.
char stateOf(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

std::string walkerProgram() { return FERROLUX_WALKER_BIN; }

void inOwnProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = ::opendir(task.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::istringstream in(readText(task + e->d_name + "/children"));
    for (int child; in >> child;) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

size_t zombieChildrenOf(int pid) {
  size_t n = 0;
  for (int child : childrenOf(pid)) n += stateOf(child) == 'Z';
  return n;
}

std::string cgroupOf(int pid) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

namespace {

// The group's directory under a cgroup2 mount of this process's view; empty when there is none.
std::string cgroupDir(const std::string& group) {
  if (group.empty()) return "";
  std::istringstream in(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (root != "/") continue;
    struct stat st;
    if (::stat((point + group).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return point + group;
  }
  return "";
}

}  // namespace

bool cgroupExists(const std::string& group) { return !cgroupDir(group).empty(); }

bool cgroupWritable(const std::string& group) {
  const std::string dir = cgroupDir(group);
  return !dir.empty() && ::access((dir + "/cgroup.procs").c_str(), W_OK) == 0;
}

pipeWatch::pipeWatch(std::string p) : path(std::move(p)) {
  if (::mkfifo(path.c_str(), 0600) == 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

pipeWatch::~pipeWatch() {
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
}

namespace {

// One look: reads what is there; 1 when the writers are gone, 0 when they are not (or none came
// yet), -1 when the pipe cannot be watched.
int lookOnce(int fd, bool& seen, int timeoutMs) {
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    seen = true;
    return 0;
  }
  // A hang-up is reported only once a writer has come and gone.
  if (p.revents & POLLHUP) {
    seen = true;
    return 1;
  }
  return 0;
}

}  // namespace

bool pipeWatch::writerCameWithin(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!seen) {
    if (lookOnce(fd, seen, 20) < 0) return false;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  return seen;
}

bool pipeWatch::writersGoneWithin(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int r = lookOnce(fd, seen, 20);
    if (r < 0) return false;
    if (r == 1) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace fx::test
