// One error type for the whole program: a failure carries a text; stages compose by prefixing.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fx {

struct [[nodiscard]] error {
  bool failed = false;
  std::string text;

  explicit operator bool() const noexcept { return failed; }
};

inline error noError() { return {}; }
inline error makeError(std::string text) { return error{true, std::move(text)}; }
// "op path: cause", the form of every failed operation on a path (the system's cause texts come
// from platform/text/os_error_posix_internal.h and platform/text/win32_text_internal.h).
inline error opPathError(std::string_view op, std::string_view path, std::string_view cause) {
  std::string t(op);
  t += ' ';
  t += path;
  t += ": ";
  t += cause;
  return makeError(std::move(t));
}
// "prefix" followed by the cause's text; a cause that is no error stays no error.
inline error prefixError(std::string_view prefix, const error& cause) {
  if (!cause) return cause;
  return makeError(std::string(prefix) + cause.text);
}

}  // namespace fx
