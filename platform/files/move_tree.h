// The tree operations that let the build cache move its trees instead of copying them: a save moves
// the tree the steps left into the cache where it can, and the entry it replaces is kept as a spare,
// which the next restore moves into the fresh source tree and brings level with the entry, so that
// only what differs is written.
#pragma once

#include <string>

#include "platform/text/error.h"

namespace fx {

// Whether the tree at path can go into the cache as it stands, rather than as a copy would make it.
// POSIX: no entry in it has a set-user-ID or set-group-ID bit, and every entry is the agent's own
// (any owner, when the agent runs as root), so the agent can later change and remove it. Windows: it
// holds no reparse point (a copy reads through a link; a moved tree would keep it).
bool movableTree(const std::string& path);

// Renames the file or tree at src (not a link) to dst, which must not exist; dst's missing parents
// are created (0755) inside dstRoot, none of them reached through a link. Fails, leaving src where
// it is, where the two lie on different file systems or the host refuses the rename.
error moveTree(const std::string& src, const std::string& dst, const std::string& dstRoot);

// Swaps the entries at a and b, both existing and inside root: at once where the host can, else by
// three renames, with a stepping aside as a + "~swap".
error exchangeTrees(const std::string& a, const std::string& b, const std::string& root);

// Removes the file or tree at path inside root, as removeTree does, with none of the elements between
// root and path's last one reached through a link (missing ones are made on the way, as for a copy
// to path). A missing path is no error.
error removeBelow(const std::string& path, const std::string& root);

// Makes the tree at dst, one of the agent's own, what copyTree(src, dst, containRoot) makes of a
// missing dst. POSIX: what already matches (kind, content, link target) stays as it is and gets
// src's mode and times; anything else is removed or replaced; no link is followed on either side.
// An error when src and dst are not both directories or both regular files (src not a link), or
// when a change fails; dst is then a mix of both and is best removed.
// Windows: dst is removed and copied afresh.
error syncTree(const std::string& src, const std::string& dst, const std::string& containRoot);

}  // namespace fx
