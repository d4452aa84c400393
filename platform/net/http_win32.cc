// The system's proxy on Windows: WinHTTP's default configuration (netsh winhttp set proxy), else the
// account's Internet settings (the ones WinINet and the browsers read, per user: a service account
// has its own): their automatic configuration first (WPAD detection, then the PAC script's URL, as
// WinHTTP resolves them), then their fixed proxy. The automatic configuration's answer is kept for
// a few minutes per scheme, host and port of the URL: resolving one can take seconds.
#include <winsock2.h>  // before windows.h, as libcurl's header wants it
#include <windows.h>

#include <winhttp.h>

#include <map>
#include <mutex>

#include "platform/net/http_internal.h"
#include "platform/net/http_proxy.h"
#include "platform/text/win32_text_internal.h"

namespace fx {
namespace {

constexpr ULONGLONG keepMs = 5 * 60 * 1000;

// Takes a text that WinHTTP allocated.
std::string take(LPWSTR s) {
  if (!s) return std::string();
  std::string out = fromWide(s);
  ::GlobalFree(s);
  return out;
}

struct staticSettings {
  systemProxySettings fixed;
  bool autoDetect = false;
  std::string autoConfigUrl;
};

staticSettings readStaticSettings() {
  staticSettings st;
  WINHTTP_PROXY_INFO info{};
  if (::WinHttpGetDefaultProxyConfiguration(&info)) {
    std::string proxy = take(info.lpszProxy), bypass = take(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty()) {
      st.fixed = {proxy, bypass};
      return st;
    }
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    st.autoDetect = ie.fAutoDetect != FALSE;
    st.autoConfigUrl = take(ie.lpszAutoConfigUrl);
    st.fixed.proxy = take(ie.lpszProxy);
    st.fixed.bypass = take(ie.lpszProxyBypass);
  }
  return st;
}

// The session the automatic configuration is resolved in (WinHTTP keeps a PAC script it fetched
// there); made once, never closed.
HINTERNET autoProxySession() {
  static HINTERNET session = ::WinHttpOpen(L"ferrolux-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

// The automatic configuration's answer for url; false when there is none to be had.
bool resolveAutomatic(const staticSettings& st, const std::string& url, systemProxySettings& out) {
  HINTERNET session = autoProxySession();
  if (!session) return false;
  WINHTTP_AUTOPROXY_OPTIONS opts{};
  if (st.autoDetect) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  const std::wstring script = toWide(st.autoConfigUrl);
  if (!script.empty()) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    opts.lpszAutoConfigUrl = script.c_str();
  }
  opts.fAutoLogonIfChallenged = TRUE;  // a PAC script behind the account's own credentials
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(session, toWide(url).c_str(), &opts, &info)) return false;
  std::string proxy = take(info.lpszProxy), bypass = take(info.lpszProxyBypass);
  out = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? systemProxySettings{proxy, bypass}
                                                             : systemProxySettings{};
  return true;
}

struct kept {
  ULONGLONG at = 0;
  systemProxySettings settings;
};

// The automatic configuration's answers, by the configuration and the URL's scheme, host and port.
struct proxyCache {
  std::mutex mu;
  std::map<std::string, kept> automatic;
};

proxyCache& cache() {
  static proxyCache* c = new proxyCache;  // never destroyed: exchanges may run at the end
  return *c;
}

// "scheme://authority" of url.
std::string originOf(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", sep + 3));
}

}  // namespace

systemProxySettings systemProxyFor(const std::string& url) {
  // The settings themselves are a few registry values, read every time: a change (netsh winhttp,
  // the Internet Options) holds from the next exchange on.
  const staticSettings st = readStaticSettings();
  if (!st.autoDetect && st.autoConfigUrl.empty()) return st.fixed;

  proxyCache& c = cache();
  const ULONGLONG now = ::GetTickCount64();
  const std::string key = (st.autoDetect ? "detect|" : "|") + st.autoConfigUrl + "|" + originOf(url);
  {
    std::lock_guard lk(c.mu);
    auto it = c.automatic.find(key);
    if (it != c.automatic.end() && now - it->second.at < keepMs) return it->second.settings;
  }
  systemProxySettings found;
  if (!resolveAutomatic(st, url, found)) found = st.fixed;  // no automatic answer: the fixed proxy
  std::lock_guard lk(c.mu);
  c.automatic[key] = kept{now, found};
  return found;
}

void applyProxyAuth(CURL* h, const std::string& proxy) {
  if (proxyWithDefaultCredentials(proxy)) {
    // An empty user name and password: SSPI takes the account's own (Kerberos through Negotiate,
    // else NTLM). Nothing is sent until the proxy asks.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, nullptr);
  }
}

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
