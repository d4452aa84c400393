// The one owning wrapper for a POSIX file descriptor: closes it on every way out of its scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace fx {

struct uniqueFd {
  int fd = -1;

  uniqueFd() = default;
  explicit uniqueFd(int f) : fd(f) {}
  uniqueFd(uniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd, -1));
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  explicit operator bool() const { return fd >= 0; }
  int get() const { return fd; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
  // Closes the descriptor held (if any) and takes f.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

}  // namespace fx
