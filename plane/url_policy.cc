// The policy on the control-plane URL: https anywhere, plain http only to the local machine.
#include <string>
#include <string_view>

#include "plane/control_plane.h"
#include "platform/text/text.h"

namespace fx {
namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The parts of a URL that the policy decides on. User name, path, query and fragment are not kept,
// which is why validateStoreURL goes back to the raw text for them.
struct parsedURL {
  std::string scheme;  // lower case, "" when there is none
  std::string host;    // without port and without the brackets of an IPv6 address
  std::string port;    // "" when there is none
};

// Cuts the text from the front: scheme up to the first colon, then the authority after "//", then
// host and port within it. On an error out may be partly filled.
error parseURL(const std::string& raw, parsedURL& out) {
  auto fail = [&](std::string_view why) { return errorf("parse %q: %s", raw, why); };
  // The byte is taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count
  // as control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  for (size_t i = 0; i < raw.size(); i++) {
    // The bounds test stands first, so that a "%" among the last two bytes is refused without
    // reading past the end.
    if (raw[i] == '%' && (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2]))) {
      return fail("invalid URL escape");
    }
  }
  std::string_view rest = raw;
  size_t colon = rest.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  if (colon != std::string_view::npos) {
    // A colon after something that is no scheme is left in place and scheme stays empty.
    // "localhost:4100" does read as a scheme, localhost, with no host, and secureScheme then
    // refuses it.
    bool ok = true;
    for (size_t i = 0; i < colon; i++) ok = ok && isSchemeChar(rest[i], i == 0);
    if (ok) {
      out.scheme = toLowerAscii(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (!hasPrefix(rest, "//")) return noError();  // no authority: no host
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The host begins after the last "@": "localhost@other" has the host other, so a user name
  // cannot pass for the local machine.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 address holds colons itself, so its port is looked for only after the closing bracket.
  if (hasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      authority = authority.substr(0, pc);
    }
    out.host = std::string(authority);
  }
  // An empty port passes, as in "host:", and originOf then puts in the scheme's default.
  for (char c : port) {
    if (c < '0' || c > '9')
      return errorf("parse %q: invalid port %q after host", raw, std::string(":") + std::string(port));
  }
  out.port = std::string(port);
  return noError();
}

// Scheme, host in lower case and port (the scheme's own when none is given) of a parsed URL.
std::string originOf(const parsedURL& u) {
  // Brings equal origins to one spelling: under https, host "A" without a port and host "a" with
  // port "0443" both end in "a:443". The last digit is kept, so "000" becomes "0".
  std::string port = u.port;
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u.scheme + "://" + toLowerAscii(u.host) + ":" + port;
}

}  // namespace

namespace {

bool secureScheme(const parsedURL& u) {
  if (u.scheme == "https") return true;
  return u.scheme == "http" && (u.host == "localhost" || u.host == "127.0.0.1" || u.host == "::1");
}

}  // namespace

// The target must pass the general policy first, so the downgrade test below matters for plain
// http to the local machine, which that policy allows.
error checkControlPlaneRedirect(const std::string& from, const std::string& to, long status, bool repeatsBody) {
  if (error e = validateAPIURL(to)) return e;
  parsedURL f, t;
  if (error e = parseURL(from, f)) return e;
  if (error e = parseURL(to, t)) return e;
  if (f.scheme == "https" && t.scheme != "https")
    return errorf("%d from https to %q", static_cast<long long>(status), to);
  // A body can carry the registration token (registerBody), so it may not reach another host or
  // port. A redirect that drops the body may change origin.
  if (repeatsBody && originOf(f) != originOf(t)) {
    return errorf("%d would send the request body again to another origin, %q", static_cast<long long>(status), to);
  }
  return noError();
}

error validateAPIURL(const std::string& raw) {
  parsedURL u;
  if (auto err = parseURL(raw, u)) return err;
  if (secureScheme(u)) return noError();
  return errorf("refusing insecure control plane URL %q: use https://", raw);
}

error validateStoreURL(const std::string& raw) {
  parsedURL u;
  if (auto err = parseURL(raw, u)) return err;
  // Needed on its own, because secureScheme accepts https whatever the host is.
  if (u.host.empty()) return errorf("%q has no host", raw);
  if (!secureScheme(u)) return errorf("refusing insecure URL %q: use https://", raw);
  // A host was found, so the first "//" is the one in front of the authority.
  const size_t authority = raw.find("//") + 2;
  const size_t end = raw.find_first_of("/?#", authority);
  // Only the authority is searched, so an "@" in the path is allowed. When end is npos the count
  // is simply cut at the end of the text.
  if (raw.substr(authority, end - authority).find('@') != std::string::npos)
    return makeError(
        "the URL holds a user name or password: credentials come from the environment or the credentials file");
  // The search starts at end itself, since the authority may be followed directly by "?" or "#".
  if (end != std::string::npos && raw.find_first_of("?#", end) != std::string::npos)
    return errorf("%q has a query or fragment", raw);
  return noError();
}

}  // namespace fx
