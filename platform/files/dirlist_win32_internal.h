// Windows helpers shared by the tree walks: the sorted listing of a directory, kept in buffers that
// are reused from one directory to the next, and the final path of a file. A reparse point counts
// as a link when its tag is a link's (platform/files/files.h: symbolic links, junctions, the other
// name surrogates); a deduplicated, compressed or cloud file is the file or directory it stands for. The containment test for resolved paths
// (resolvedInside) is in platform/files/files.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace fx {

// The entries of one directory: all UTF-8 names in one arena, each followed by a NUL, sorted
// byte-wise, with their attributes and sizes from the listing. Reused across directories at the same
// depth, so a walk allocates per level, not per entry.
struct dirListing {
  struct name {
    uint32_t off;
    uint32_t len;
    DWORD attrs;
    DWORD tag;  // the reparse tag when attrs has FILE_ATTRIBUTE_REPARSE_POINT, else 0
    int64_t size;
  };
  std::string arena;
  std::vector<name> names;

  std::string_view at(size_t i) const { return {arena.data() + names[i].off, names[i].len}; }
};

// Lists every entry of the directory dir but "." and "..", sorted byte-wise by name. Returns 0, or
// the Win32 error of the failed listing; the names read before a failure are kept (sorted).
DWORD readSortedDir(const std::string& dir, dirListing& out);

// The kind an entry's attributes and reparse tag stand for.
fileKind kindOfAttributes(DWORD attrs, DWORD tag);

// Appends "\" and name to path, without doubling a separator that path already ends with.
void appendPathElement(std::string& path, std::string_view name);

// The final path of what path leads to, every link followed ("C:\dir\file"); 0 or the Win32 error.
DWORD finalPath(const std::string& path, std::string& out);
// The final path of an open handle; 0 or the Win32 error.
DWORD finalPathOfHandle(HANDLE h, std::string& out);

}  // namespace fx
