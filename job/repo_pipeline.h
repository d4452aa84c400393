// The repository's own pipeline file: sent to the control plane, whose parsed pipeline may replace
// the job's steps and settings. Every failure is silent and leaves the job as it was claimed.
#pragma once

#include <string>

#include "logstream/log_stream.h"
#include "plane/records.h"

namespace fx {

// The pipeline file names, tried in this order directly inside the source tree.
inline constexpr const char* repoPipelineFiles[] = {".ferrolux.yml", ".ferrolux.yaml"};

void loadRepoYaml(const config& cfg, const std::string& token, job& j, const std::string& srcDir, logStream& ls);

}  // namespace fx
