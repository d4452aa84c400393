// The artifact upload: every regular file of at most 50 MiB that a job's artifact pattern matches is
// posted to the control plane under its base name, with the job's secrets in it masked as in the log.
// Best-effort: only accepted uploads write a line.
#pragma once

#include <cstdint>
#include <string>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/context.h"

namespace fx {

inline constexpr int64_t artifactSizeLimit = 52428800;

void uploadArtifacts(const config& cfg, const std::string& token, const job& j, const std::string& srcDir,
                     logStream& ls);
// The same, abandoned when ctx ends: the upload under way is given up and no further file is sent.
void uploadArtifacts(const config& cfg, const std::string& token, const job& j, const std::string& srcDir,
                     logStream& ls, const context& ctx);

}  // namespace fx
