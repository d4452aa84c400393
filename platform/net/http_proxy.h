// The proxy of an exchange: the standard environment variables first (platform/net/http.h,
// proxyForURL); when none of them names a proxy, the system's (on Windows WinHTTP's default
// configuration, else the account's Internet settings with their automatic configuration, a PAC
// script or WPAD). Exceptions come from NO_PROXY and from the system's bypass list, both also read as
// Windows writes them ("<local>;*.corp;10.*"). A proxy that asks the agent to authenticate gets the
// account's own credentials (Negotiate or NTLM) unless its URL carries credentials of its own.
// The decisions are pure; systemProxyFor is the host's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fx {

// The system's proxy settings for one URL, as Windows writes them.
struct systemProxySettings {
  std::string proxy;   // "host:port", "http=host:port;https=host:port", ...; "" for a direct connection
  std::string bypass;  // "<local>;*.example.com;10.*", ...
};
using systemProxyLookup = std::function<systemProxySettings(const std::string& url)>;

// The proxy for scheme in a Windows proxy list, as a URL ("http://host:port"): the entry for that
// scheme ("https=host:port"), else the first entry without one; "" when there is none.
std::string proxyFromWindowsList(std::string_view list, std::string_view scheme);
// Whether an exception list (NO_PROXY or a bypass list) covers the host of url.
bool bypassListCovers(std::string_view list, const std::string& url);
// The proxy URL for url, or "" for a direct connection: the environment's decision once any of
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy is set; otherwise the system's proxy unless the
// host is loopback, or covered by NO_PROXY or by the system's bypass list. system is asked only then.
std::string chooseProxy(const std::string& url, const std::function<std::string(const char*)>& getenv,
                        const systemProxyLookup& system);
// Whether an exchange through proxy answers a proxy's request for authentication with the account's
// own credentials: a proxy URL without credentials of its own.
bool proxyWithDefaultCredentials(const std::string& proxy);

// The host's system proxy for url (Windows; results are kept for a few minutes). Off Windows: none.
systemProxySettings systemProxyFor(const std::string& url);

}  // namespace fx
