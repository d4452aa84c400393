#include "platform/http_detail.h"

namespace fx {

// Verify against the Windows certificate store rather than a CA bundle file.
void applyPlatformTLS(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace fx
