// The proxy decision of the HTTP client, made from the standard environment variables and, where
// none of them names a proxy, from the system's settings (platform/net/http_proxy.h):
//
// - https URLs use HTTPS_PROXY, else https_proxy; http URLs use HTTP_PROXY, else http_proxy (the
//   upper-case name is read first; an empty value counts as unset). A value without a scheme is an
//   http:// proxy.
// - NO_PROXY, else no_proxy, lists exceptions separated by commas, semicolons or blanks (so that a
//   list written the Windows way serves as well): "*" (no proxy at all), a host name that also
//   covers its subdomains ("example.com", ".example.com" and "*.example.com" all cover example.com
//   and a.example.com), an IP address, a CIDR block (10.0.0.0/8, fd00::/8), any of these but CIDR
//   with ":port" to cover only that port ("[::1]:8080" for IPv6), a pattern with "*" elsewhere
//   ("10.*", "*corp*"), "<local>" for a host name without a dot, and any entry with "scheme://" in
//   front to cover that scheme only. The system's bypass list is read the same way.
// - "localhost", "*.localhost", 127.0.0.0/8 and ::1 (also as an IPv4-mapped address) never go
//   through a proxy.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/http_internal.h"
#include "platform/net/http_proxy.h"
#include "platform/text/text.h"

namespace fx {

namespace {

struct ipAddress {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in b[0..3]
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseIPv4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(digits);
  }
  return s.empty();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses colon-separated groups (the part of an IPv6 address on one side of "::"); the last group
// may be an IPv4 address. Appends the bytes to out.
bool parseIPv6Groups(std::string_view s, std::vector<uint8_t>& out, bool ipv4Allowed) {
  if (s.empty()) return true;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && ipv4Allowed && group.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!parseIPv4(group, v4)) return false;
      out.insert(out.end(), v4, v4 + 4);
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      const int h = hexValue(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

bool parseIPv6(std::string_view s, uint8_t* out) {
  const size_t zone = s.find('%');
  if (zone != std::string_view::npos) s = s.substr(0, zone);
  const size_t gap = s.find("::");
  std::vector<uint8_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!parseIPv6Groups(s, head, true) || head.size() != 16) return false;
  } else {
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    if (!parseIPv6Groups(s.substr(0, gap), head, false)) return false;
    if (!parseIPv6Groups(s.substr(gap + 2), tail, true)) return false;
    if (head.size() + tail.size() > 14) return false;
  }
  std::fill(out, out + 16, uint8_t{0});
  std::copy(head.begin(), head.end(), out);
  std::copy(tail.begin(), tail.end(), out + 16 - tail.size());
  return true;
}

std::optional<ipAddress> parseIP(std::string_view s) {
  ipAddress ip;
  if (parseIPv4(s, ip.b.data())) {
    ip.v4 = true;
    return ip;
  }
  if (s.find(':') != std::string_view::npos && parseIPv6(s, ip.b.data())) {
    // An IPv4-mapped address (::ffff:a.b.c.d) is the IPv4 address.
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped, mapped + 12, ip.b.begin())) {
      std::copy(ip.b.begin() + 12, ip.b.end(), ip.b.begin());
      std::fill(ip.b.begin() + 4, ip.b.end(), uint8_t{0});
      ip.v4 = true;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddress& ip) {
  if (ip.v4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

bool sameIP(const ipAddress& a, const ipAddress& b) {
  if (a.v4 != b.v4) return false;
  return std::equal(a.b.begin(), a.b.begin() + (a.v4 ? 4 : 16), b.b.begin());
}

// "net/bits" containing ip.
bool inCIDR(const ipAddress& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  const std::string_view bitsText = cidr.substr(slash + 1);
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || bitsText.empty() || bitsText.size() > 3) return false;
  unsigned bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  // An IPv4-mapped network (::ffff:10.0.0.0/104) counts in IPv4 bits.
  if (net->v4 && cidr.substr(0, slash).find(':') != std::string_view::npos) {
    if (bits < 96) return false;
    bits -= 96;
  }
  if (bits > (net->v4 ? 32u : 128u) || net->v4 != ip.v4) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((ip.b[i / 8] & mask) != (net->b[i / 8] & mask)) return false;
  }
  return true;
}

struct urlTarget {
  std::string scheme;
  std::string host;  // lower case, without the brackets of an IPv6 address
  std::string port;  // the scheme's default port when none is given
};

std::optional<urlTarget> splitURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  urlTarget t;
  t.scheme = toLowerAscii(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  t.host = toLowerAscii(host);
  t.port = std::string(port);
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  return t;
}

std::string firstSet(const std::function<std::string(const char*)>& getenv, const char* a, const char* b) {
  std::string v = getenv(a);
  if (v.empty()) v = getenv(b);
  return v;
}

bool isLocalhostName(std::string_view host) {
  static constexpr std::string_view name = "localhost";
  static constexpr std::string_view sub = ".localhost";
  return host == name || (host.size() > sub.size() && host.substr(host.size() - sub.size()) == sub);
}

// Whether text matches the pattern, in which "*" stands for any run of characters.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Calls f with each entry of an exception list (separated by commas, semicolons or blanks).
template <class F>
void forEachEntry(std::string_view list, F f) {
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(",; \t", i);
    const std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!entry.empty()) f(entry);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
}

// Whether one exception entry (lower case, not empty) covers the target.
bool entryCovers(std::string_view entry, const urlTarget& t, const std::optional<ipAddress>& hostIP) {
  assert(!entry.empty());
  if (entry == "*") return true;
  if (entry == "<local>") return !hostIP && t.host.find('.') == std::string::npos;
  if (const size_t sep = entry.find("://"); sep != std::string_view::npos) {
    if (entry.substr(0, sep) != t.scheme) return false;
    entry.remove_prefix(sep + 3);
    if (entry.empty()) return false;
  }
  if (entry.find('/') != std::string_view::npos) return hostIP && inCIDR(*hostIP, entry);
  std::string_view host = entry, port;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  if (!port.empty() && port != t.port) return false;
  if (auto ip = parseIP(host)) return hostIP && sameIP(*ip, *hostIP);
  // A pattern ("10.*", "*corp*", "build-*.example.com"); "*.example.com" is the name and its subdomains.
  if (host.find('*', host.substr(0, 2) == "*." ? 2 : 0) != std::string_view::npos) return globMatch(host, t.host);
  if (host.substr(0, 2) == "*.") host.remove_prefix(2);
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  if (host.empty()) return false;
  if (t.host == host) return true;
  return t.host.size() > host.size() && t.host.substr(t.host.size() - host.size()) == host &&
         t.host[t.host.size() - host.size() - 1] == '.';
}

bool listCovers(std::string_view list, const urlTarget& t, const std::optional<ipAddress>& hostIP) {
  const std::string lower = toLowerAscii(list);
  bool covered = false;
  forEachEntry(lower, [&](std::string_view entry) { covered = covered || entryCovers(entry, t, hostIP); });
  return covered;
}

bool anyProxyVariable(const std::function<std::string(const char*)>& getenv) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (!trim(getenv(name)).empty()) return true;
  }
  return false;
}

}  // namespace

std::string proxyForURL(const std::string& url, const std::function<std::string(const char*)>& getenv) {
  auto t = splitURL(url);
  if (!t || t->host.empty()) return "";
  std::string proxy;
  if (t->scheme == "https") {
    proxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (t->scheme == "http") {
    proxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  }
  proxy = std::string(trim(proxy));
  if (proxy.empty()) return "";

  const auto hostIP = parseIP(t->host);
  if (isLocalhostName(t->host) || (hostIP && isLoopback(*hostIP))) return "";

  if (listCovers(firstSet(getenv, "NO_PROXY", "no_proxy"), *t, hostIP)) return "";

  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string proxyExceptionsForRedirects(const std::function<std::string(const char*)>& getenv) {
  std::string list = "localhost,127.0.0.0/8,::1";
  const std::string noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  forEachEntry(noProxy, [&](std::string_view entry) {
    // The library knows names, IP addresses and CIDR blocks, but neither ports, schemes, "<local>"
    // nor "*" in a list.
    if (entry == "*" || entry.front() == '[' || entry.front() == '<') return;
    if (std::count(entry.begin(), entry.end(), ':') == 1 || entry.find("://") != std::string_view::npos) return;
    if (entry.find('*', entry.substr(0, 2) == "*." ? 2 : 0) != std::string_view::npos) return;
    list += ',';
    list += entry.substr(0, 2) == "*." ? entry.substr(1) : entry;
  });
  return list;
}

std::string proxyFromWindowsList(std::string_view list, std::string_view scheme) {
  std::string forScheme, forAll;
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of("; \t", i);
    std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    const size_t sep = entry.find("://");
    if (eq != std::string_view::npos && (sep == std::string_view::npos || eq < sep)) {
      // "http=proxy:8080": for one scheme; the first one given counts.
      if (forScheme.empty() && toLowerAscii(entry.substr(0, eq)) == toLowerAscii(scheme))
        forScheme = std::string(entry.substr(eq + 1));
    } else if (forAll.empty()) {
      forAll = std::string(entry);
    }
  }
  std::string proxy = !forScheme.empty() ? forScheme : forAll;
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

bool bypassListCovers(std::string_view list, const std::string& url) {
  auto t = splitURL(url);
  if (!t || t->host.empty()) return false;
  return listCovers(list, *t, parseIP(t->host));
}

std::string chooseProxy(const std::string& url, const std::function<std::string(const char*)>& getenv,
                        const systemProxyLookup& system) {
  // Once any proxy variable is set, the environment alone decides.
  if (anyProxyVariable(getenv) || !system) return proxyForURL(url, getenv);
  auto t = splitURL(url);
  if (!t || t->host.empty() || (t->scheme != "http" && t->scheme != "https")) return "";
  const auto hostIP = parseIP(t->host);
  if (isLocalhostName(t->host) || (hostIP && isLoopback(*hostIP))) return "";
  if (listCovers(firstSet(getenv, "NO_PROXY", "no_proxy"), *t, hostIP)) return "";
  const systemProxySettings sys = system(url);
  if (sys.proxy.empty() || listCovers(sys.bypass, *t, hostIP)) return "";
  return proxyFromWindowsList(sys.proxy, t->scheme);
}

bool proxyWithDefaultCredentials(const std::string& proxy) {
  if (proxy.empty()) return false;
  const size_t sep = proxy.find("://");
  std::string_view authority = std::string_view(proxy).substr(sep == std::string::npos ? 0 : sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') == std::string_view::npos;
}

}  // namespace fx
