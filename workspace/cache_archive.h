// The shared build cache's archive of one cache entry: a pax tar stream compressed with zstd (with a
// checksum), made and read with libarchive, the compression on a thread of its own beside the tar
// walk (workspace/zstd_thread.h). It keeps what a build needs: file modes (permission bits),
// modification times, symbolic links that stay inside the cache path, empty directories. Entries are
// named in '/' form below the cache path's own name (node_modules, node_modules/.bin/tsc), as tar
// would name them from the source tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

// Why an entry name may not be unpacked below top, or "" when it may: it must be top or lie below
// it, relative, in '/' form (no backslash or colon), without empty, "." or ".." elements (one
// trailing '/' of a directory aside).
std::string archiveNameProblem(std::string_view name, std::string_view top);

// Whether a symbolic link named linkName (below top) with this target stays inside top: a relative
// target in '/' form whose ".." elements all come first and climb no higher than top.
bool linkStaysInside(std::string_view linkName, std::string_view target, std::string_view top);

struct archiveTotals {
  int64_t entries = 0;
  int64_t fileBytes = 0;  // bytes of the regular files
};

// Packs the file or directory tree at path (a host path) as entries named top..., streaming the
// compressed archive to sink (false from it ends the pack with an error). Links whose target would
// not stay inside top, and anything but regular files, directories and links, are left out. Owners
// are not kept.
error packArchive(const std::string& path, const std::string& top,
                  const std::function<bool(const void* data, size_t n)>& sink, archiveTotals* totals = nullptr);

// Unpacks an archive read from source (fills buf with up to n bytes, 0 at the end, -1 on failure)
// into the existing directory destDir, where top and what lies below it appear. Refused, and ending
// the unpack with an error, is any entry named outside top or in a way archiveNameProblem refuses, a
// link that would lead out of top, an entry below a link or in the place of one, a hard link and any
// entry that is not a file, directory or link. Permission bits are kept without set-id and sticky
// bits; what was unpacked before a failure stays for the caller to remove.
error unpackArchive(const std::function<long long(char* buf, size_t n)>& source, const std::string& destDir,
                    const std::string& top, archiveTotals* totals = nullptr);

}  // namespace fx
