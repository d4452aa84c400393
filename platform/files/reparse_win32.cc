/*
 * Tells links from other reparse points and opens files without following a link. The tag queries
 * answer with the symlink tag on failure, so whatever cannot be identified is handled as a link.
 * openNoFollow takes attributes, tag and file identity from one open handle, and opens the path a
 * second time only for a reparse point that is no link.
 */
#include "platform/files/reparse_win32_internal.h"

#include "platform/files/files.h"
#include "platform/files/handle_win32_internal.h"

namespace fx {

bool isLinkReparse(DWORD attrs, DWORD tag) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && reparseTagIsLink(tag); }

DWORD reparseTagOf(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return reparseTagSymlink;
  // 0 lacks the name-surrogate bit, so reparseTagIsLink takes a plain file for no link.
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
}

DWORD reparseTagAt(const std::wstring& path) {
  // Backup semantics are needed to open a directory, and so a junction; the other flag opens the
  // entry itself, not its target.
  uniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return h ? reparseTagOf(h.get()) : reparseTagSymlink;
}

namespace {

struct fileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const fileId&) const = default;
};

bool idOf(HANDLE h, fileId& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

HANDLE openNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool& isLink) {
  isLink = false;
  uniqueHandle first(
      ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!first) return INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION attrs;
  if (!::GetFileInformationByHandle(first.get(), &attrs)) return INVALID_HANDLE_VALUE;
  if (!(attrs.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return first.release();
  if (reparseTagIsLink(reparseTagOf(first.get()))) {
    isLink = true;
    return first.release();
  }
  // Opened again through the filter. Should the name have been given to a link meanwhile, the second
  // open would reach the link's target, another file.
  const fileId before{attrs.dwVolumeSerialNumber, attrs.nFileIndexHigh, attrs.nFileIndexLow};
  fileId after;
  // Closed before the second open, which could otherwise fail with a sharing violation against
  // this very handle when share is narrow.
  first.reset();
  // The first open has already carried out disposition; CREATE_NEW, for one, would now fail on the
  // file it had just created.
  uniqueHandle second(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    flags & ~static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!second) return INVALID_HANDLE_VALUE;
  if (!idOf(second.get(), after) || !(after == before)) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return second.release();
}

}  // namespace fx
