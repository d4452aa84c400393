/*
 * Fixes the host's path style as posix for the whole build.
 */
#include "platform/text/paths.h"

namespace fx {

pathStyle hostPathStyle() { return pathStyle::posix; }

}  // namespace fx
