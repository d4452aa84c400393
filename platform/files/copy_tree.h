// The tree copy of the build cache, between a source tree and the cache: one source per host
// (copy_tree_posix.cc, copy_tree_win32.cc).
#pragma once

#include <string>

#include "platform/text/error.h"

namespace fx {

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
