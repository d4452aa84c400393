// System error texts on POSIX hosts, worded the usual way: "open /x/y: no such file or directory".
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

// The system's text for an errno value with its first letter in lower case.
inline std::string errnoText(int e) {
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "op path: cause".
inline error pathError(std::string_view op, std::string_view path, int e) {
  return opPathError(op, path, errnoText(e));
}

}  // namespace fx
