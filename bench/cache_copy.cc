// Copies a tree with the cache's tree copy and prints the elapsed wall time on standard error.
#include <chrono>
#include <cstdio>

#include "workspace/cache_paths.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cache_copy SRC DST\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const fx::error err = fx::copyTree(argv[1], argv[2], argv[1]);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "cache_copy: %s\n", err.text.c_str());
    return 1;
  }
  std::fprintf(stderr, "cache_copy: %.3fs\n", secs);
  return 0;
}
