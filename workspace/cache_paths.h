// Building blocks of the build cache: the check that keeps a cache path inside its tree, and the
// tree copy between the source tree and the cache (workspace/cache_tree.h moves and syncs them).
#pragma once

#include <string>
#include <string_view>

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

// Copies the file or tree at src to dst: a sorted pre-order walk of src; missing parents of dst are
// created (0755). Files at dst that src lacks stay, so a copy onto an existing tree merges into it.
// The first error ends the copy and is returned; what was copied before it stays.
//
// POSIX: the copy is exact, as cp -a makes it but for owners and extended attributes: directories
// (empty ones too), regular files and symbolic links keep their kind, their permission bits (never
// set-user-ID or set-group-ID) and their times, a link its target unchanged, wherever it leads; it
// is never followed. A file body is cloned where the file system can share it, else copied in the
// kernel. FIFOs, sockets and devices are passed over.
// Windows: only content is copied, into ordinary files; a link to a file inside containRoot (the
// tree the copy reads from) is copied as a file with the content of its target, other links are
// passed over.
//
// When src itself is a link, it is followed to a regular file inside containRoot and copied as that
// file; any other link fails the copy, as do FIFOs, sockets and devices. On the destination side no
// link is followed at or below dst: a link where a directory or a file has to go ends the copy with an
// error, and an existing link or file gives way to a link from src. When dstRoot is not empty, dst
// must lie inside it, and no link between dstRoot and dst is followed either; otherwise dst's parents
// are created as the host resolves them.
error copyTree(const std::string& src, const std::string& dst, const std::string& containRoot,
               const std::string& dstRoot = {});

}  // namespace fx
