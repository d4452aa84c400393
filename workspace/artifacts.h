// The artifact upload: every regular file of at most 50 MiB that a job's artifact pattern matches is
// posted to the control plane under its base name, with the job's secrets in it masked as in the
// log. Best-effort: nothing of it changes the build's result, but every matched file gets one line in
// the build log, "[Artifact] Uploaded NAME (N bytes)" or "[Artifact] Not uploaded NAME: " and the
// reason (larger than 50 MiB, not a readable regular file inside the source tree, upload failed:
// ERROR, refused with status N). Directories that a pattern matches are passed over without a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/files/upload_file.h"
#include "platform/runtime/context.h"
#include "platform/service/stop.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

inline constexpr int64_t artifactSizeLimit = 52428800;

// The bounds of one upload: it fails once nothing has moved for stall, or once it has taken overall
// in all, which leaves a 50 MiB file room down to about 30 KB/s.
struct artifactLimits {
  duration stall = std::chrono::seconds(30);
  duration overall = std::chrono::minutes(30);
};

// Abandoned at the stop (not at the job's cancellation): the upload under way is given up and no
// further file is sent.
void uploadArtifacts(const stopToken& stop, const config& cfg, const std::string& token, const job& j,
                     const std::string& srcDir, logStream& ls, const artifactLimits& limits = {});

// The file side of the upload, so that what is checked is what is sent (the host's part and the
// reads are platform/files/upload_file.h's): opens path for reading when, with every link resolved, it is a regular file strictly inside root.
// The open itself does not follow a link, and on hosts that can tell, the opened file is checked again
// to lie inside root, so a path changed between the check and the open is refused too.
error openArtifact(const std::string& root, const std::string& path, artifactFile& out);

}  // namespace fx
