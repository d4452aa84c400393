/*
 * Tells callers that paths on this host follow POSIX rules.
 */
#include "platform/paths.h"

namespace fx {

pathStyle hostPathStyle() { return pathStyle::posix; }

}  // namespace fx
