#include "platform/net/http_internal.h"

namespace fx {

// Certificates are checked against the Windows certificate store rather than a CA bundle file.
// Revocation is checked as far as it can be: a certificate that is reported revoked is refused, one
// whose revocation state cannot be learnt is not. Schannel's strict check would refuse every request
// behind an internal CA without a CRL distribution point (CRYPT_E_NO_REVOCATION_CHECK) and on a
// network that blocks CRL and OCSP requests (CRYPT_E_REVOCATION_OFFLINE).
long platformSslOptions() { return CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT; }

void applyPlatformTLS(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, platformSslOptions());
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_OPTIONS, platformSslOptions());
}

}  // namespace fx
