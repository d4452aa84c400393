// One error type for the whole program: a failure carries a text and a kind; stages compose by
// prefixing. One result type for the operations that hand back a value beside their error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace fx {

// What went wrong, for the code that acts on a failure (a missing file that means "start afresh", a
// cancelled exchange that needs no warning); people read the text. Prefixing keeps the cause's kind.
enum class errorKind : unsigned char {
  other,
  notFound,    // the file, directory, program or object is not there
  permission,  // the system refused access
  cancelled,   // given up because it was asked to end
  timedOut,    // a time limit passed
  invalid,     // the input is not what it must be (a malformed document, a bad value)
};

// In a build with assertions (no NDEBUG), every error that an operation hands back must be looked at
// (tested for failure) before it is destroyed, a success as well as a failure, and a failure before
// it is overwritten; one that never is ends the process with its text on stderr. A copy or a move
// hands the look on ("return r.err;"): the new error is to be looked at, the one it came from no
// longer. A default-constructed error (a record's field, an accumulator) has nothing to be looked at
// until something is put into it.
#ifdef NDEBUG
inline constexpr bool checkingErrors = false;
#else
inline constexpr bool checkingErrors = true;
#endif

[[noreturn]] inline void uncheckedError(bool failed, const std::string& text) {
  std::fprintf(stderr, "ferrolux: an error was never looked at: %s\n",
               failed ? text.c_str() : "(none: the operation succeeded)");
  std::fflush(stderr);
  std::abort();
}

struct [[nodiscard]] error {
  bool failed = false;
  errorKind kind = errorKind::other;
  std::string text;
  mutable bool unchecked = checkingErrors;  // never looked at (only ever set where checkingErrors)

  error() noexcept : unchecked(false) {}
  error(errorKind k, std::string t) noexcept : failed(true), kind(k), text(std::move(t)) {}
  error(const error& o) : failed(o.failed), kind(o.kind), text(o.text) { o.handedOn(); }
  error(error&& o) noexcept : failed(o.failed), kind(o.kind), text(std::move(o.text)) { o.handedOn(); }
  error& operator=(const error& o) {
    if (this != &o) {
      dropping();
      failed = o.failed;
      kind = o.kind;
      text = o.text;
      unchecked = checkingErrors;
      o.handedOn();
    }
    return *this;
  }
  error& operator=(error&& o) noexcept {
    if (this != &o) {
      dropping();
      failed = o.failed;
      kind = o.kind;
      text = std::move(o.text);
      unchecked = checkingErrors;
      o.handedOn();
    }
    return *this;
  }
  ~error() {
    if (checkingErrors && unchecked) uncheckedError(failed, text);
  }

  explicit operator bool() const noexcept {
    if constexpr (checkingErrors) unchecked = false;
    return failed;
  }

 private:
  void handedOn() const noexcept {
    if constexpr (checkingErrors) unchecked = false;
  }
  // Overwriting a success nobody looked at loses nothing; a failure it would lose.
  void dropping() const noexcept {
    if (checkingErrors && unchecked && failed) uncheckedError(failed, text);
  }
};

inline error noError() {
  error e;
  e.unchecked = checkingErrors;
  return e;
}
inline error makeError(std::string text) { return error(errorKind::other, std::move(text)); }
inline error makeError(errorKind kind, std::string text) { return error(kind, std::move(text)); }
// "op path: cause", the form of every failed operation on a path (the system's cause texts come
// from platform/text/os_error_posix_internal.h and platform/text/win32_text_internal.h).
inline error opPathError(std::string_view op, std::string_view path, std::string_view cause,
                         errorKind kind = errorKind::other) {
  std::string t(op);
  t += ' ';
  t += path;
  t += ": ";
  t += cause;
  return makeError(kind, std::move(t));
}
// "prefix" followed by the cause's text, of the cause's kind; a cause that is no error stays no error.
inline error prefixError(std::string_view prefix, const error& cause) {
  if (!cause) return cause;
  return makeError(cause.kind, std::string(prefix) + cause.text);
}
// Whether err is a failure of that kind (looking at it, as a test for failure does).
inline bool isKind(const error& err, errorKind kind) { return err && err.kind == kind; }
// Marks err as looked at where dropping it is the intent (a best-effort clean-up whose failure shows
// elsewhere).
inline void ignoreError(const error& err) { (void)static_cast<bool>(err); }

// The value an operation hands back, beside its error. The value is what the operation made when err
// is no error; where a failed operation still has something to tell (the output of a process that
// ended with a failure, the status of a refused reply), its declaration says so.
template <class T>
struct [[nodiscard]] result {
  T value{};
  error err;
};

}  // namespace fx
