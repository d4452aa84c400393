/*
 * Fixes the host's path style as windows for the whole build.
 */
#include "platform/text/paths.h"

namespace fx {

pathStyle hostPathStyle() { return pathStyle::windows; }

}  // namespace fx
