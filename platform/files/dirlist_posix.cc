/*
 * Reads an open directory into reusable buffers in byte order, beside two path helpers for the
 * walks. Names are kept as offsets into one arena, since the arena may move while it grows;
 * pointers into it are taken only after the last read.
 */
#include "platform/files/dirlist_posix_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>

namespace fx {

int readSortedDir(DIR* d, dirListing& out) {
  out.arena.clear();
  out.names.clear();
  int err = 0;
  for (;;) {
    // A null from readdir means either the end or a failure, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    const size_t len = std::strlen(n);
    out.names.push_back({static_cast<uint32_t>(out.arena.size()), static_cast<uint32_t>(len)});
    out.arena.append(n, len + 1);  // with its NUL, so at(i).data() is a C string
  }
  const char* base = out.arena.data();
  std::sort(out.names.begin(), out.names.end(), [base](const dirListing::name& a, const dirListing::name& b) {
    const int c = std::memcmp(base + a.off, base + b.off, std::min(a.len, b.len));
    // When the common part is equal the shorter name goes first: "ab" before "abc".
    return c != 0 ? c < 0 : a.len < b.len;
  });
  return err;
}

void appendPathElement(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

bool realPath(const std::string& path, std::string& out) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return false;
  out.assign(r);
  std::free(r);
  return true;
}

}  // namespace fx
