// Process result texts shared by every host.
#include <cstdio>

#include "platform/process.h"

namespace fx {

error exitStatusError(long long code) {
  if (code == 0) return noError();
  char buf[64];
  if (code >= 65536)
    std::snprintf(buf, sizeof buf, "exit status 0x%llx", static_cast<unsigned long long>(code));
  else
    std::snprintf(buf, sizeof buf, "exit status %lld", code);
  return makeError(buf);
}

}  // namespace fx
