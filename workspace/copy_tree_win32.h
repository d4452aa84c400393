// What the Windows tree copy shares with the cache's tree moves.
#pragma once

#include <string>

#include "platform/text/error.h"

namespace fx {

// Creates what is missing of dst's parents. With a dstRoot, dst must lie below it, and the elements
// below it are created one by one, none of them a reparse point.
error makeDstParents(const std::string& dst, const std::string& dstRoot);

}  // namespace fx
