/*
 * Lists a directory by its path into reusable buffers, tells the kind of an entry, and finds the
 * final path of a file. The listing stores the attributes and reparse tag that the search returns,
 * which are the two values kindOfAttributes decides on. finalPath only opens a handle and leaves
 * the query to finalPathOfHandle.
 */
#include "platform/files/dirlist_win32_internal.h"

#include <algorithm>
#include <cstring>

#include "platform/files/handle_win32_internal.h"
#include "platform/files/reparse_win32_internal.h"
#include "platform/files/win32_files_internal.h"

namespace fx {

DWORD readSortedDir(const std::string& dir, dirListing& out) {
  out.arena.clear();
  out.names.clear();
  std::wstring pattern = longPath(dir);
  if (pattern.empty() || pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  DWORD err = 0;
  if (h == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;  // a drive's root holds no "." to find
  }
  for (;;) {
    const wchar_t* n = fd.cFileName;
    if (!(n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))) {
      const std::string name = fromWide(n);
      // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
      const int64_t size = (static_cast<int64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
      // dwReserved0 holds a tag only when the reparse attribute is set; otherwise its content is
      // undefined, so 0 is stored.
      const DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
      out.names.push_back({static_cast<uint32_t>(out.arena.size()), static_cast<uint32_t>(name.size()),
                           fd.dwFileAttributes, tag, size});
      out.arena.append(name.c_str(), name.size() + 1);  // with its NUL
    }
    if (!FindNextFileW(h, &fd)) {
      err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) err = 0;
      break;
    }
  }
  FindClose(h);
  // Taken after the last append, because a growing arena may move its characters.
  const char* base = out.arena.data();
  std::sort(out.names.begin(), out.names.end(), [base](const dirListing::name& a, const dirListing::name& b) {
    const int c = std::memcmp(base + a.off, base + b.off, std::min(a.len, b.len));
    return c != 0 ? c < 0 : a.len < b.len;
  });
  return err;
}

fileKind kindOfAttributes(DWORD attrs, DWORD tag) {
  // The link test comes first, since a junction or directory link carries the directory attribute
  // too.
  if (isLinkReparse(attrs, tag)) return fileKind::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fileKind::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return fileKind::other;
  return fileKind::regular;
}

void appendPathElement(std::string& path, std::string_view name) {
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path.push_back('\\');
  path.append(name);
}

DWORD finalPathOfHandle(HANDLE h, std::string& out) {
  std::wstring buf(1024, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    // On success n leaves out the NUL and is below the buffer size; for a short buffer it is the
    // size needed, NUL included.
    if (n > 0 && n < buf.size()) {
      buf.resize(n);
      out = fromWide(stripLongPrefix(buf));
      return 0;
    }
    // Too small: Windows says how much is needed, wine only that there is more.
    const DWORD e = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    const bool more = e == ERROR_INSUFFICIENT_BUFFER || e == ERROR_MORE_DATA || e == ERROR_NOT_ENOUGH_MEMORY;
    if (!more || buf.size() >= 65536) return e;
    // When n is 0 the buffer grows from 1024 to 4096, 16384 and 65536 characters, and a failure at
    // that size is returned.
    buf.assign(std::max<size_t>(static_cast<size_t>(n) + 1, buf.size() * 4), L'\0');
  }
}

DWORD finalPath(const std::string& path, std::string& out) {
  const std::wstring w = longPath(path);
  // No access asked for: only the name is wanted. Backup semantics lets a directory open.
  uniqueHandle h(CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return GetLastError();
  return finalPathOfHandle(h.get(), out);
}

}  // namespace fx
