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
// "prefix" followed by the cause's text; a cause that is no error stays no error.
inline error prefixError(std::string_view prefix, const error& cause) {
  if (!cause) return cause;
  return makeError(std::string(prefix) + cause.text);
}

}  // namespace fx
