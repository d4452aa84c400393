// Runs the secret search over a directory: prints every finding as "file:line:rule" on standard
// output and the elapsed wall time on standard error.
#include <chrono>
#include <cstdio>

#include "workspace/secret_gate.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gate_scan DIR\n");
    return 2;
  }
  fx::secretRules();  // built at start-up, as in the agent
  const auto start = std::chrono::steady_clock::now();
  const auto findings = fx::scanSecrets(argv[1]);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& f : findings)
    std::printf("%s:%lld:%s\n", f.file.c_str(), static_cast<long long>(f.line), f.rule.c_str());
  std::fprintf(stderr, "gate_scan: %zu findings in %.3fs\n", findings.size(), secs);
  return 0;
}
