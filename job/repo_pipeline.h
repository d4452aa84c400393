// The repository's own pipeline file: sent to the control plane, whose parsed pipeline may replace
// the job's steps and settings. Every failure leaves the job as it was claimed, silently but for a
// file over the size limit (a line in the build log) and a reply refused for its size (a line in the
// agent log).
#pragma once

#include <cstdint>
#include <string>

#include "logstream/log_stream.h"
#include "plane/records.h"

namespace fx {

// The pipeline file names, tried in this order directly inside the source tree.
inline constexpr const char* repoPipelineFiles[] = {".ferrolux.yml", ".ferrolux.yaml"};
// The largest pipeline file that is sent: 1 MiB.
inline constexpr int64_t repoPipelineLimit = int64_t(1) << 20;

void loadRepoYaml(const config& cfg, const std::string& token, job& j, const std::string& srcDir, logStream& ls);

}  // namespace fx
