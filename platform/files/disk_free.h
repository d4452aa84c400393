// Free space on the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text/error.h"

namespace fx {

// The bytes the current user may still write on the file system of path (an existing folder).
[[nodiscard]] error freeDiskBytes(const std::string& path, std::uint64_t& out);

}  // namespace fx
