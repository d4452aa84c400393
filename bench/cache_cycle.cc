// Builds of one pipeline through the agent's cache, timed: each build restores the cache paths into a
// fresh source tree (restoreCache), changes a few files as a build would, saves them (saveCache) and
// removes its work directory, against the local control plane. The first build starts from the tree
// at TREE (copied into the source tree, not timed) and only saves.
// Prints one line per build: "build N restore S save S removal S total S" (seconds), on standard output.
// Usage: cache_cycle STATE_DIR BUILDS REL=TREE...   (each REL a cache path, TREE the tree it starts from)
// With KEEP_LAST=1 a last restore goes into STATE_DIR/work/check/src, for checking.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devplane/devplane.h"
#include "logstream/log_stream.h"
#include "platform/files/files.h"
#include "platform/text/paths.h"
#include "workspace/cache.h"
#include "workspace/cache_paths.h"

namespace {

using clock_ = std::chrono::steady_clock;

double since(clock_::time_point t) { return std::chrono::duration<double>(clock_::now() - t).count(); }

// What a build changes in a restored tree: a few files rewritten, one added, one removed.
void build(const std::string& tree, int n) {
  for (int i = 0; i < 3; ++i) {
    const std::string f = fx::joinPath(tree, "build-" + std::to_string(i) + ".out");
    fx::ignoreError(
        fx::writeFile(f, "output of build " + std::to_string(n) + " step " + std::to_string(i) + "\n", 0644));
  }
  fx::ignoreError(fx::writeFile(fx::joinPath(tree, "added-by-" + std::to_string(n)), "new\n", 0644));
  fx::ignoreError(fx::removeTree(fx::joinPath(tree, "added-by-" + std::to_string(n - 1))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cache_cycle STATE_DIR BUILDS REL=TREE...\n");
    return 2;
  }
  const std::string stateDir = argv[1];
  const int builds = std::atoi(argv[2]);
  std::vector<std::pair<std::string, std::string>> paths;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return 2;
    paths.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  const bool keepLast = std::getenv("KEEP_LAST") && std::string(std::getenv("KEEP_LAST")) == "1";

  fx::devPlaneHandle plane = fx::startDevPlane({});
  if (!plane) return 1;
  fx::config cfg;
  cfg.apiURL = fx::baseUrl(*plane);
  cfg.name = "bench";
  cfg.stateDir = stateDir;
  cfg.executor = "shell";
  const std::string token = fx::agentToken(*plane);

  for (int n = 0; n < builds; ++n) {
    fx::job j;
    j.buildId = "b" + std::to_string(n);
    j.pipelineId = "bench-pipe";
    for (const auto& p : paths) j.cachePaths.push_back(p.first);
    const std::string workDir = fx::joinPath(stateDir, "work", j.buildId);
    const std::string srcDir = fx::joinPath(workDir, "src");
    if (fx::error e = fx::makeDirs(srcDir, 0700)) {
      std::fprintf(stderr, "cache_cycle: %s\n", e.text.c_str());
      return 1;
    }
    std::unique_ptr<fx::logStream> ls = fx::newLogStream(cfg, token, j, nullptr);
    double restore = 0;
    if (n == 0) {
      for (const auto& p : paths)
        if (fx::error e = fx::copyTree(p.second, fx::joinPath(srcDir, p.first), p.second)) {
          std::fprintf(stderr, "cache_cycle: %s\n", e.text.c_str());
          return 1;
        }
    } else {
      const auto t = clock_::now();
      fx::restoreCache({}, cfg, j, srcDir, *ls);
      restore = since(t);
    }
    for (const auto& p : paths) build(fx::joinPath(srcDir, p.first), n);
    auto t = clock_::now();
    fx::saveCache({}, cfg, j, srcDir, *ls);
    const double save = since(t);
    ls->close();
    t = clock_::now();
    if (fx::error e = fx::removeTree(workDir)) std::fprintf(stderr, "cache_cycle: %s\n", e.text.c_str());
    const double removal = since(t);
    std::printf("build %d restore %.4f save %.4f removal %.4f total %.4f\n", n, restore, save, removal,
                restore + save + removal);
    std::fflush(stdout);
  }
  if (keepLast) {
    // One more restore, into STATE_DIR/work/check/src, for the caller to compare with the entries.
    fx::job j;
    j.buildId = "check";
    j.pipelineId = "bench-pipe";
    for (const auto& p : paths) j.cachePaths.push_back(p.first);
    const std::string srcDir = fx::joinPath(stateDir, "work", "check/src");
    fx::ignoreError(fx::makeDirs(srcDir, 0700));
    std::unique_ptr<fx::logStream> ls = fx::newLogStream(cfg, token, j, nullptr);
    fx::restoreCache({}, cfg, j, srcDir, *ls);
    ls->close();
  }
  return 0;
}
