// One job's road, from its start to the report.
#pragma once

#include <string>

#include "agent/config.h"
#include "agent/control_plane.h"

namespace fx {

// Runs one claimed job and reports its outcome to the control plane; returns nothing.
void runJob(const config& cfg, const std::string& token, job j);

}  // namespace fx
