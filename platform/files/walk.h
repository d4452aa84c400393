// The sorted directory walk: depth-first, pre-order, entries in byte-wise lexical order of their
// names, never following links into directories, a directory can be skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files/files.h"

namespace fx {

struct walkEntry {
  const std::string& path;     // root joined with the relative path (host separator)
  const std::string& relPath;  // relative to the root, host separator; "" for the root itself
  std::string_view name;       // last element (the root's own name for the root)
  fileKind kind;               // from the directory listing; a link is symlink, never followed
  int64_t size;                // size from lstat; -1 when unknown
};

enum class walkAction { proceed, skipDir, stop };

// Visits root first, then its tree. An entry whose status cannot be had is visited with kind none.
// A directory that cannot be listed contributes the entries read before the failure. Errors are
// passed over. Returning skipDir for a directory keeps the walk out of it.
void walkTree(const std::string& root, const std::function<walkAction(const walkEntry&)>& visit);

}  // namespace fx
