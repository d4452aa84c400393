// Reading the files of a search (the secret gate's): one file of the walk at a time into a buffer
// that serves every file of one search, with the host's way of opening a file without following a
// link in its last place (scan_read_posix.cc, scan_read_win32.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/files/files.h"
#include "platform/files/walk.h"

namespace fx {

inline constexpr int64_t scanSizeLimit = 524288;  // larger files are not searched

struct scanReader {
  struct pageFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
  };
  std::unique_ptr<char[], pageFree> buf;  // page-aligned: the kernel copies into it fastest
  size_t cap = 0;                         // scanSizeLimit + 1, so a file that grew past the limit is seen
  linkFence fence;                        // the searched root as the walk names it, for the links met
};

struct scanRead {
  bool ok = false;        // false: the file is passed over
  size_t size = 0;        // bytes in buf; over the limit when the file grew since it was listed
  bool complete = false;  // false: reading stopped early; only whole lines count
};

// The host's part of reading a file of the walk (readScanFile of the secret gate): opens path, a
// regular file, without following a link in its last place, and reads it into r.buf. viaLink: path
// is a link's resolved target, whose kind and size are not known from the listing.
scanRead readScanTarget(scanReader& r, const std::string& path, bool viaLink);

}  // namespace fx
