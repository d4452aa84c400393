#include "support/job_fixtures.h"

#include <thread>

namespace fx::test {

bool waitForCompletion(const devPlane& dp, const std::string& buildId, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!completions(dp, buildId).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace fx::test
