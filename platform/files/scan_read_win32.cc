// The secret search's file reading on Windows: only regular files are opened, never through a link
// (the links a search follows are resolved before, in secret_gate.cc).
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/files/handle_win32_internal.h"
#include "platform/files/reparse_win32_internal.h"
#include "platform/files/scan_read.h"
#include "platform/files/win32_files_internal.h"

namespace fx {

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a regular file for reading without following a link in its last place. A deduplicated,
// compressed or cloud file is read through its filter, as the plain file it is.
HANDLE openRegular(const std::string& path) {
  bool isLink = false;
  HANDLE h = openNoFollow(longPath(path), GENERIC_READ, shareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, isLink);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (isLink || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ((static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) > scanSizeLimit) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

scanRead readScanTarget(scanReader& r, const std::string& path, bool) {
  // Links and size limits are checked on the open handle, for plain files and link targets alike.
  uniqueHandle h(openRegular(path));
  if (!h) return {};
  size_t n = 0;
  bool complete = true;
  while (n < r.cap) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(r.cap - n, 65536));
    if (!ReadFile(h.get(), r.buf.get() + n, want, &got, nullptr)) {
      complete = false;
      break;
    }
    if (got == 0) break;
    n += got;
  }
  return {true, n, complete};
}

}  // namespace fx
