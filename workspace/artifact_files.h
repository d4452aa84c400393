// The file-system side of the artifact upload: directory listings for the pattern expansion, and
// files opened for upload so that what is checked is what is sent.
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

// Opens path for reading when, with every link resolved, it is a regular file strictly inside root.
// The open itself does not follow a link, and on hosts that can tell, the opened file is checked again
// to lie inside root, so a path changed between the check and the open is refused too.
error openArtifact(const std::string& root, const std::string& path, artifactFile& out);

// Reads up to n bytes, never more than size in total: the count, 0 once size bytes were read, -1 on a
// failed read or when the file ends before size bytes.
long long readArtifact(artifactFile& f, char* buf, size_t n);

// Starts the file over from its first byte, for a body that has to go out again; false on failure.
bool rewindArtifact(artifactFile& f);

void closeArtifact(artifactFile& f);

}  // namespace fx
