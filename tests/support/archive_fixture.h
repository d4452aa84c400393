// Archives in the form the agent writes (pax, zstd) with any entries a hostile store could hold, for
// the tests of the cache archive's unpack and of the shared cache.
#pragma once

#include <archive_entry.h>

#include <string>
#include <vector>

namespace fx::test {

struct archiveEntrySpec {
  std::string name;
  mode_t type = AE_IFREG;
  std::string link;      // symlink target
  std::string hardlink;  // hard link target
};

// The archive, in memory; a regular file that is no hard link holds "pwned\n". Files are 06755,
// folders 0755. A header the library refuses fails the calling test.
std::string makeArchive(const std::vector<archiveEntrySpec>& entries);

}  // namespace fx::test
