// POSIX helpers shared by the tree walks: the sorted listing of an open directory, kept in buffers
// that are reused from one directory to the next, the kind a file mode stands for, and realpath.
// The errno texts come with platform/text/os_error_posix_internal.h; the containment test for resolved links
// (resolvedInside) is in platform/files/files.h.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/text/error.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

// The names of one directory: all names in one arena, each followed by a NUL, sorted byte-wise. Reused across directories
// at the same depth, so a walk allocates per level, not per entry.
struct dirListing {
  struct name {
    uint32_t off;
    uint32_t len;
  };
  std::string arena;
  std::vector<name> names;

  std::string_view at(size_t i) const { return {arena.data() + names[i].off, names[i].len}; }
};

// Reads every name of the open directory d but "." and "..", and sorts them in byte-wise order.
// Returns 0, or the errno of a failed read; the names read before a failure are kept (sorted).
int readSortedDir(DIR* d, dirListing& out);

// The kind a file mode (st_mode) stands for.
inline fileKind kindOfMode(mode_t m) {
  if (S_ISREG(m)) return fileKind::regular;
  if (S_ISDIR(m)) return fileKind::directory;
  if (S_ISLNK(m)) return fileKind::symlink;
  return fileKind::other;
}

// Appends "/" and name to path, without doubling a separator that path already ends with.
void appendPathElement(std::string& path, std::string_view name);

// realpath(3) into out; false when the path cannot be resolved.
bool realPath(const std::string& path, std::string& out);

// File-system helpers of the POSIX hosts that work below an open directory, for the tree walks that
// never reach an entry through a link.
// Removes the entry name of the open directory dirFd with everything below it, as removeTree does
// (a missing entry is no error; links are removed, never followed). path names the entry in errors.
error removeTreeAt(int dirFd, const char* name, const std::string& path);

}  // namespace fx
