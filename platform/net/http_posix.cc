#include <curl/curl.h>

#include "platform/net/http_internal.h"
#include "platform/net/http_proxy.h"

namespace fx {

// The environment is all there is of a system proxy here.
systemProxySettings systemProxyFor(const std::string&) { return {}; }

// A proxy's authentication takes the credentials in its URL (libcurl's default): nothing to set.
void applyProxyAuth(CURL*, const std::string&) {}

// libcurl is built against the system's CA bundle, which is the trust store here.
long platformSslOptions() { return 0; }

void applyPlatformTLS(CURL*) {}

}  // namespace fx
