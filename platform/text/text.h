// Text helpers: the quoted form, a printf-style formatter for the system's texts, and small string tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

// The quoted form (%q): double quotes around the text, backslash escapes for '"', '\\' and control
// characters (\a \b \f \n \r \t \v, others as \xNN), bytes that are not valid UTF-8 as \xNN, and
// printable UTF-8 kept as it is.
std::string quote(std::string_view s);

// One argument of format(): a text, an integer, a duration or an error.
struct fmtArg {
  enum class kind { text, integer, unsignedInteger, dur, err };
  kind k;
  std::string_view s;
  long long i = 0;
  unsigned long long u = 0;
  duration d{0};

  fmtArg(std::string_view v) : k(kind::text), s(v) {}
  fmtArg(const std::string& v) : k(kind::text), s(v) {}
  fmtArg(const char* v) : k(kind::text), s(v) {}
  fmtArg(int v) : k(kind::integer), i(v) {}
  fmtArg(long v) : k(kind::integer), i(v) {}
  fmtArg(long long v) : k(kind::integer), i(v) {}
  fmtArg(unsigned v) : k(kind::unsignedInteger), u(v) {}
  fmtArg(unsigned long v) : k(kind::unsignedInteger), u(v) {}
  fmtArg(unsigned long long v) : k(kind::unsignedInteger), u(v) {}
  fmtArg(duration v) : k(kind::dur), d(v) {}
  fmtArg(const error& e) : k(kind::err), s(e.text) {}
};

// printf-style formatting with the verbs %s (text), %d (integer), %q (quoted text), %v (default
// text: an error's message, a duration's text form), %w (an error, read as %v) and %% (a percent).
// A verb without an argument prints "%!v(MISSING)"; extra arguments are ignored.
std::string format(std::string_view fmt, std::initializer_list<fmtArg> args);

template <class... A>
std::string formatf(std::string_view fmt, const A&... a) {
  return format(fmt, {fmtArg(a)...});
}

template <class... A>
error errorf(std::string_view fmt, const A&... a) {
  return makeError(format(fmt, {fmtArg(a)...}));
}

// White space as the agent trims it: blank, \t, \n, \v, \f, \r (and U+0085, U+00A0 are not trimmed).
std::string_view trimSpace(std::string_view s);
bool isBlank(std::string_view s);  // empty or white space only
std::vector<std::string_view> split(std::string_view s, char sep);

// The non-empty lines of a command's output (trimmed as a whole, split at line feeds), each with
// prefix in front: how a tool's output is logged line by line.
std::vector<std::string> prefixedLines(std::string_view prefix, std::string_view output);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648, "+" and "/", padded with "=").
std::string base64Encode(std::string_view data);
// Query-component escaping: ASCII letters, digits and "-", ".", "_", "~" stay, a blank becomes "+",
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string queryEscape(std::string_view s);
// Path-segment escaping: unreserved characters (letters, digits, "-", ".", "_", "~") stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string pathSegmentEscape(std::string_view s);

}  // namespace fx
