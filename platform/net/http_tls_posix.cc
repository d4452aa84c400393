#include "platform/net/http_internal.h"

namespace fx {

// libcurl is built against the system's CA bundle, which is the trust store here.
long platformSslOptions() { return 0; }

void applyPlatformTLS(CURL*) {}

}  // namespace fx
