// Pieces of the HTTP client shared between its source files; not for use elsewhere.
#pragma once

#include <functional>
#include <string>

#include <curl/curl.h>

namespace fx {

// The no-proxy list handed to libcurl for the hops after a redirect, which it checks on its own:
// loopback always, and the entries of NO_PROXY (or no_proxy) that it understands.
std::string proxyExceptionsForRedirects(const std::function<std::string(const char*)>& getenv);

// The host's trust store and revocation checks for TLS, the TLS settings that differ between
// platforms: the CURLOPT_SSL_OPTIONS bits of the host (also for an HTTPS proxy), and their setting on
// a handle.
long platformSslOptions();
void applyPlatformTLS(CURL* handle);

// The proxy authentication of one exchange through proxy ("" for none): on Windows Negotiate or NTLM
// with the account's own credentials (SSPI) where proxyWithDefaultCredentials says so, else libcurl's
// default; set on every exchange, since handles are reused. Elsewhere libcurl's default, untouched.
void applyProxyAuth(CURL* handle, const std::string& proxy);

}  // namespace fx
