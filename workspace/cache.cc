#include "workspace/cache.h"

#include "plane/control_plane.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "workspace/cache_paths.h"
#include "workspace/cache_store.h"

namespace fx {

namespace {

// The cache is kept only for a pipeline whose identifier can name one directory of its own.
bool cacheEnabled(const job& j) { return isSafeIdentifier(j.pipelineId); }

}  // namespace

std::string cacheRoot(const config& cfg, const job& j) { return joinPath(cfg.stateDir, "cache", j.pipelineId); }

void restoreCache(const config& cfg, const job& j, const std::string& srcDir, logStream& ls) {
  if (!cacheEnabled(j)) return;
  const std::string root = cacheRoot(cfg, j);
  for (const auto& rel : j.cachePaths) {
    subPath dst = safeSubPath(srcDir, rel);
    subPath src = safeSubPath(root, rel);
    if (!dst.ok || !src.ok) continue;
    fileStatus fs;
    // Missing here, the entry may come from the shared tier.
    if (statPath(src.path, fs) && !fetchFromStore(cfg, j, rel, root, src.path, srcDir, ls)) continue;
    if (!resolvesInside(root, src.path)) continue;
    // Read from the cache, write into the source tree without following its links.
    if (copyTree(src.path, dst.path, root, srcDir)) continue;
    ls.printf("[Cache] Restored %s", rel);
  }
}

void saveCache(const config& cfg, const job& j, const std::string& srcDir, logStream& ls) {
  if (!cacheEnabled(j)) return;
  const std::string root = cacheRoot(cfg, j);
  for (const auto& rel : j.cachePaths) {
    subPath src = safeSubPath(srcDir, rel);
    subPath dst = safeSubPath(root, rel);
    if (!src.ok || !dst.ok) continue;
    fileStatus fs;
    if (statPath(src.path, fs)) continue;  // a missing source keeps the old entry
    if (!resolvesInside(srcDir, src.path)) continue;  // so does one that leads out of the tree
    (void)removeTree(dst.path);
    // Links below the path that lead out of the source tree are left out of the copy.
    if (copyTree(src.path, dst.path, srcDir, root)) continue;
    ls.printf("[Cache] Saved %s", rel);
    sendToStore(cfg, j, rel, root, dst.path, srcDir, ls);
  }
}

}  // namespace fx
