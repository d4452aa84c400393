#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/dirlist_posix.h"
#include "workspace/secret_gate.h"
#include "workspace/secret_gate_file.h"

namespace fx {

bool isText(readFileHandle f) {
  const int fd = static_cast<int>(f);
  char buf[textSniffSize];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  lseek(fd, 0, SEEK_SET);
  if (n < 0) return false;
  return std::memchr(buf, 0, static_cast<size_t>(n)) == nullptr;
}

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

scanRead readScanFile(scanReader& r, const walkEntry& e) {
  // Never opened: FIFOs, sockets and devices (a FIFO would block the search).
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  if (e.kind == fileKind::regular) {
    fd = open(e.path.c_str(), flags);
    if (fd < 0 && errno == ENAMETOOLONG) fd = openLongPath(e.path, flags);
    if (fd < 0) return {};
  } else if (e.kind == fileKind::symlink) {
    // A link is read only when its target lies inside the searched tree: nothing outside the
    // checkout (the agent's own files, devices) is opened on the repository's say-so.
    if (!r.rootResolved) {
      r.rootResolved = true;
      if (!realPath(r.root, r.rootReal)) r.rootReal.clear();
    }
    if (r.rootReal.empty() || !realPath(e.path, r.linkReal) || !resolvedInside(r.rootReal, r.linkReal)) return {};
    fd = open(r.linkReal.c_str(), flags);
    if (fd < 0) return {};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > scanSizeLimit) {
      close(fd);
      return {};
    }
  } else {
    return {};
  }
  size_t n = 0;
  bool complete = true;
  while (n < r.cap) {
    const ssize_t got = read(fd, r.buf.get() + n, std::min<size_t>(r.cap - n, 65536));
    if (got < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  return {true, n, complete};
}

}  // namespace fx
