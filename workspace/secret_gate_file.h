// The operating-system part of the secret search: reading one file of the walk into a buffer that
// serves every file of one search.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/files/files.h"
#include "platform/files/walk.h"

namespace fx {

struct scanReader {
  struct pageFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
  };
  std::unique_ptr<char[], pageFree> buf;  // page-aligned: the kernel copies into it fastest
  size_t cap = 0;  // scanSizeLimit + 1, so a file that grew past the limit is seen
  linkFence fence;  // the searched root as the walk names it, for the links met
};

struct scanRead {
  bool ok = false;        // false: the file is passed over
  size_t size = 0;        // bytes in buf; over the limit when the file grew since it was listed
  bool complete = false;  // false: reading stopped early; only whole lines count
};

// Reads the entry (not a directory, listing size within the limit) into r.buf, up to r.cap bytes.
// Only regular files are read. A link is read only when its target resolves inside the root; that
// target's own size must be within the limit too.
scanRead readScanFile(scanReader& r, const walkEntry& e);

// The host's part of readScanFile (secret_gate_posix.cc, secret_gate_win32.cc): opens path, a
// regular file, without following a link in its last place, and reads it into r.buf. viaLink: path
// is a link's resolved target, whose kind and size are not known from the listing.
scanRead readScanTarget(scanReader& r, const std::string& path, bool viaLink);

}  // namespace fx
