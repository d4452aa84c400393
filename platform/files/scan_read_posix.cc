#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/files/fd_posix_internal.h"
#include "platform/files/scan_read.h"

namespace fx {

namespace {

// Opens a path longer than the system's path limit one directory at a time, links not followed.
int openLongPath(const std::string& path, int flags) {
  int dir = AT_FDCWD;
  size_t at = 0;
  for (;;) {
    // The longest prefix that ends at a separator and fits, or the rest when it fits.
    size_t end = path.size();
    if (end - at >= PATH_MAX) {
      end = path.rfind('/', at + PATH_MAX - 1);
      if (end == std::string::npos || end <= at) {
        if (dir != AT_FDCWD) close(dir);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const std::string piece = end == 0 ? "/" : path.substr(at, end - at);
    const bool last = end == path.size();
    const int fd = openat(dir, piece.c_str(), last ? flags : O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    if (dir != AT_FDCWD) close(dir);
    if (fd < 0 || last) {
      errno = saved;
      return fd;
    }
    dir = fd;
    at = end + 1;
  }
}

}  // namespace

scanRead readScanTarget(scanReader& r, const std::string& path, bool viaLink) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  uniqueFd fd(open(path.c_str(), flags));
  if (!fd && !viaLink && errno == ENAMETOOLONG) fd.reset(openLongPath(path, flags));
  if (!fd) return {};
  if (viaLink) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > scanSizeLimit) return {};
  }
  size_t n = 0;
  bool complete = true;
  while (n < r.cap) {
    const ssize_t got = read(fd.get(), r.buf.get() + n, std::min<size_t>(r.cap - n, 65536));
    if (got < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return {true, n, complete};
}

}  // namespace fx
