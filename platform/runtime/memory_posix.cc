#include "platform/runtime/env.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fx {
namespace {

struct mapping {
  uintptr_t start = 0, end = 0;
  bool fileCopy = false;   // private, not writable, backed by a file
  bool anonymous = false;  // holds pages of its own (relocated data): never to be dropped
  bool resident = false;
};

void release(const mapping& m) {
  // Dropping the pages of a private, read-only file mapping without pages of its own only unmaps
  // copies of the file: a later touch maps the same bytes again from the file cache.
  if (m.fileCopy && !m.anonymous && m.resident && m.end > m.start) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address of a mapping, as the kernel lists it
    madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
  }
}

void releaseFilePages() {
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return;
  char line[4096];
  mapping cur;
  bool have = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {0};
    int pathAt = 0;
    if (std::sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) == 3 && pathAt > 0) {
      if (have) release(cur);
      cur = mapping{};
      have = true;
      cur.start = static_cast<uintptr_t>(start);
      cur.end = static_cast<uintptr_t>(end);
      cur.fileCopy = perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' && line[pathAt] == '/';
      continue;
    }
    unsigned long kb = 0;
    if (std::sscanf(line, "Rss: %lu kB", &kb) == 1) cur.resident = kb > 0;
    if (std::sscanf(line, "Anonymous: %lu kB", &kb) == 1) cur.anonymous = kb > 0;
    // A mapping whose pages cannot be told apart this way is left alone.
    if (std::strncmp(line, "Swap:", 5) == 0 && std::sscanf(line, "Swap: %lu kB", &kb) == 1 && kb > 0)
      cur.anonymous = true;
  }
  if (have) release(cur);
  std::fclose(f);
}

}  // namespace

void releaseIdleMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  releaseFilePages();
}

}  // namespace fx
