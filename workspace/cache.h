// The per-pipeline build cache: cache paths of the source tree kept under the state directory between
// builds. Best-effort: only a cache path restored or saved in full writes a line.
#pragma once

#include <string>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/service/stop.h"

namespace fx {

// The directory that holds one pipeline's cache: stateDir joined with "cache" and the pipelineId.
std::string cacheRoot(const config& cfg, const job& j);

// Copies the kept entries into the fresh source tree before the steps run.
void restoreCache(const stopToken& stop, const config& cfg, const job& j, const std::string& srcDir, logStream& ls);
// Replaces each kept entry with a copy of its path in the source tree after the steps passed.
void saveCache(const stopToken& stop, const config& cfg, const job& j, const std::string& srcDir, logStream& ls);
// Both end at the stop (not at the job's cancellation): the shared tier's transfer under way is given
// up, and no further cache path is restored or saved.

}  // namespace fx
