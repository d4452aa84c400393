// Reparse points on Windows: what makes one a link (platform/files/files.h), and opening a file
// without following a link in its last place while still reading a deduplicated, compressed or
// cloud file through its filter.
#pragma once

#include <windows.h>

#include <string>

namespace fx {

// Whether an entry with these attributes and reparse tag (WIN32_FIND_DATAW's dwReserved0) is a link.
bool isLinkReparse(DWORD attrs, DWORD tag);
// The reparse tag of an open handle; 0 when it is no reparse point, reparseTagSymlink (a link's) when
// the tag cannot be had.
DWORD reparseTagOf(HANDLE h);
// The reparse tag of what path (in its "\\?\" form) names itself, for an entry whose attributes
// show a reparse point. When the tag cannot be had it counts as a link's (reparseTagSymlink), so
// that nothing unknown is followed.
DWORD reparseTagAt(const std::wstring& path);

// CreateFileW without following a link in the last place: FILE_FLAG_OPEN_REPARSE_POINT is added to
// flags, and a link is opened itself (isLink true). Any other reparse point is opened again without
// that flag, so that its filter hands out the file's data as a plain open would, and the second handle
// must name the same file as the first (else ERROR_CANT_ACCESS_FILE). INVALID_HANDLE_VALUE on failure,
// with the error in GetLastError().
HANDLE openNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool& isLink);

}  // namespace fx
