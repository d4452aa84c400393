// Building blocks of the build cache: the check that keeps a cache path inside its tree, and the
// tree copy between the source tree and the cache (platform/files/copy_tree.h; platform/files/move_tree.h
// moves and syncs the trees).
#pragma once

#include <string>
#include <string_view>

#include "platform/files/copy_tree.h"
#include "platform/text/error.h"
#include "platform/text/paths.h"

namespace fx {

struct subPath {
  std::string path;  // root joined with the cleaned rel; empty when refused
  bool ok = false;
};

// Accepts rel when, cleaned, it names a place strictly inside root: refused are "." and "..", an
// absolute path (windows: a drive letter with a separator, or a UNC share), on windows any path with
// a volume name ("C:x" too), and anything that begins with ".." (so also "..cache"); the join of root
// and the cleaned rel must begin with root and one separator, have something after it, and keep the
// root's volume. On windows a leading separator without a drive names the same place as none.
subPath safeSubPath(pathStyle st, std::string_view root, std::string_view rel);
inline subPath safeSubPath(std::string_view root, std::string_view rel) {
  return safeSubPath(hostPathStyle(), root, rel);
}

}  // namespace fx
