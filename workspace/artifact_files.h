// The file-system side of the artifact upload: directory listings for the pattern expansion, and
// files opened for upload so that what is checked is what is sent (the host's part is
// platform/files/upload_file.h).
#pragma once

#include <string>

#include "platform/files/upload_file.h"
#include "platform/text/error.h"

namespace fx {

// Opens path for reading when, with every link resolved, it is a regular file strictly inside root.
// The open itself does not follow a link, and on hosts that can tell, the opened file is checked again
// to lie inside root, so a path changed between the check and the open is refused too.
error openArtifact(const std::string& root, const std::string& path, artifactFile& out);

}  // namespace fx
