// The host's part of the artifact upload's file side, one file per host (artifact_files_posix.cc,
// artifact_files_win32.cc); the checks that do not depend on the host are in artifact_files.cc.
#pragma once

#include <string>

#include "platform/text/error.h"
#include "workspace/artifact_files.h"

namespace fx {

// Opens real (a resolved path) for reading without following a link in its last place, and fills
// out when it is a regular file; path names it in messages. opened is set to where the open file
// really lies when the host can tell, else left empty. On an error nothing is left open.
error openRegularForUpload(const std::string& real, const std::string& path, artifactFile& out,
                           std::string& opened);

}  // namespace fx
