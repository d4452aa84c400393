// Files held open for an upload, so that what is checked is what is sent: directory listings for a
// pattern expansion, a regular file opened without following a link, and its reads. One source per
// host (upload_file_posix.cc, upload_file_win32.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/error.h"

namespace fx {

// The names in a directory (links to directories are followed), without "." and "..", in byte-wise
// order. An error when the directory cannot be opened; a failure part-way keeps the names read so far
// and reports no error.
error listDirNames(const std::string& dir, std::vector<std::string>& names);

// A regular file held open for its upload.
struct artifactFile {
  intptr_t handle = -1;
  int64_t size = 0;  // of the open file, at the time it was opened
  int64_t left = 0;  // bytes still to be read
};

// Opens real (a resolved path) for reading without following a link in its last place, and fills
// out when it is a regular file; path names it in messages. opened is set to where the open file
// really lies when the host can tell, else left empty. On an error nothing is left open.
error openRegularForUpload(const std::string& real, const std::string& path, artifactFile& out, std::string& opened);

// Reads up to n bytes, never more than size in total: the count, 0 once size bytes were read, -1 on a
// failed read or when the file ends before size bytes.
long long readArtifact(artifactFile& f, char* buf, size_t n);

// Starts the file over from its first byte, for a body that has to go out again; false on failure.
bool rewindArtifact(artifactFile& f);

void closeArtifact(artifactFile& f);

}  // namespace fx
