// The host's part of setting a variable of this process, one file per host (env_posix.cc,
// env_win32.cc); the name is checked before, in env.cc.
#pragma once

#include <optional>
#include <string>

#include "platform/text/error.h"

namespace fx {

// Sets name (a valid name) to value, or removes it when value is nothing.
error setHostEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace fx
