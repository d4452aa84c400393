// The one owning wrapper for a Windows HANDLE: closes it on every way out of its scope. Both
// nullptr and INVALID_HANDLE_VALUE mean "no handle" (Windows functions return one or the other).
#pragma once

#include <windows.h>

#include <utility>

namespace fx {

struct uniqueHandle {
  HANDLE h = nullptr;

  uniqueHandle() = default;
  explicit uniqueHandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  uniqueHandle(uniqueHandle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  uniqueHandle& operator=(uniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h, nullptr));
    return *this;
  }
  uniqueHandle(const uniqueHandle&) = delete;
  uniqueHandle& operator=(const uniqueHandle&) = delete;
  ~uniqueHandle() { reset(); }

  explicit operator bool() const { return h != nullptr; }
  HANDLE get() const { return h; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h, nullptr); }
  // Closes the handle held (if any) and takes v.
  void reset(HANDLE v = nullptr) {
    if (h) ::CloseHandle(h);
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
};

}  // namespace fx
