#include "platform/runtime/memory.h"

namespace fx {

// Windows trims the working sets of idle processes itself.
void releaseIdleMemory() {}

}  // namespace fx
