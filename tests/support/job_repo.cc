/*
 * Prepares the origin repository through shell commands and follows leftover processes through a
 * pid file and signal 0.
 */
#include "support/job_repo.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include "support/shell_output.h"

namespace fx::test {

namespace {
// The identity is given on the command line, so committing works without any git configuration on
// the machine.
const std::string commitAs = "git -c user.name=t -c user.email=t@localhost commit -qm";
}  // namespace

std::string makeOriginRepo(const std::string& dir) {
  shellOutput("git init -q --bare -b main " + dir + "/repo.git && git init -q -b main " + dir + "/seed && cd " + dir +
              "/seed && echo hello > README && git add README && " + commitAs + " one && git push -q " + dir +
              "/repo.git main 2>&1");
  return "file://" + dir + "/repo.git";
}

void pushToOrigin(const std::string& dir, const std::string& cmd) {
  shellOutput("cd " + dir + "/seed && " + cmd + " && git add -A && " + commitAs + " more && git push -q " + dir +
              "/repo.git main 2>&1");
}

int pidInFile(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  return in >> pid ? pid : 0;
}

bool processEndsWithin(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A zombie still accepts signal 0, so a child counts as gone only once it has been reaped. A pid
  // of 0 would address the caller's own process group and never count as gone.
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace fx::test
