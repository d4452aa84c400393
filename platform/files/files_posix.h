// File-system helpers of the POSIX hosts that work below an open directory, for the tree walks that
// never reach an entry through a link.
#pragma once

#include <string>

#include "platform/text/error.h"

namespace fx {

// Removes the entry name of the open directory dirFd with everything below it, as removeTree does
// (a missing entry is no error; links are removed, never followed). path names the entry in errors.
error removeTreeAt(int dirFd, const char* name, const std::string& path);

}  // namespace fx
