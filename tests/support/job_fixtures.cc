#include "support/job_fixtures.h"

#include <thread>

#include "support/shell_output.h"

namespace fx::test {

std::string makeSeedRepo(const std::string& dir, const std::string& work) {
  const std::string bare = dir + "/repo.git", tree = dir + "/" + work;
  shellOutput("git init -q --bare -b main " + bare + " && git init -q -b main " + tree + " && cd " + tree +
              " && echo hello > README && git add README && git -c user.name=t -c user.email=t@localhost commit -qm one"
              " && git push -q " + bare + " main 2>&1");
  return "file://" + bare;
}

bool waitForCompletion(const devPlane& dp, const std::string& buildId, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!completions(dp, buildId).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace fx::test
