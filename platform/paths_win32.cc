/*
 * Tells callers that paths on this host follow Windows rules.
 */
#include "platform/paths.h"

namespace fx {

pathStyle hostPathStyle() { return pathStyle::windows; }

}  // namespace fx
