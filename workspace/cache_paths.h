// Building blocks of the build cache: the check that keeps a cache path inside its tree, and the
// tree copy between the source tree and the cache.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/paths.h"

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

// Copies the file or tree at src to dst: a sorted pre-order walk of src; directories are created
// (0755) with any missing parents; regular files are copied byte for byte into ordinary files (0666)
// created or truncated; a link to a file is copied as an ordinary file with the content of its
// target. Only content is copied; files at dst that src lacks stay. The first error ends the copy
// and is returned; what was copied before it stays.
//
// Links are never followed into directories, and links below src are passed over when their target
// resolves outside containRoot (the tree the copy reads from) or is not a regular file; FIFOs,
// sockets and devices are passed over. When src itself is such an entry the copy fails instead.
// On the destination side no link is followed at or below dst: a link where the copy has to write
// ends it with an error. When dstRoot is not empty, dst must lie inside it, and no link between
// dstRoot and dst is followed either; otherwise dst's parents are created as the host resolves them.
error copyTree(const std::string& src, const std::string& dst, const std::string& containRoot,
               const std::string& dstRoot = {});

}  // namespace fx
