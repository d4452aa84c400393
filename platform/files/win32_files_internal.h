// Windows only, for the platform's Windows files (built from win32_files_win32.cc): the "\\?\" form of
// a path, so that paths longer than MAX_PATH reach the file system whole, and owner-only access.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text/error.h"
#include "platform/text/win32_text_internal.h"

namespace fx {

// The path as the Win32 file calls take it: made absolute against the current directory, "/" turned
// into "\", "." and ".." resolved, and prefixed with "\\?\" (UNC shares: "\\?\UNC\host\share"), which
// lifts the MAX_PATH limit. Device paths ("\\.\pipe\x") and paths already in that form pass as they are.
std::wstring longPath(std::string_view path);
// The reverse for paths the system hands back: "\\?\C:\x" becomes "C:\x", "\\?\UNC\h\s" becomes "\\h\s".
std::wstring stripLongPrefix(std::wstring_view p);

// The security descriptor for owner-only access: a DACL, protected from inheritance, with one entry
// that gives the current user (the process token's user) full access. For a directory the entry is
// inherited by what is created inside it.
struct ownerOnlySecurity {
  SECURITY_ATTRIBUTES attrs{};
  SECURITY_DESCRIPTOR sd{};
  PACL acl = nullptr;  // LocalFree'd
  std::string buf;     // the user's SID
  ~ownerOnlySecurity();
};
// Fills sec; an error when the process token or the DACL cannot be had.
error makeOwnerOnly(ownerOnlySecurity& sec, bool directory);
// Puts the owner-only DACL on an open handle (opened with WRITE_DAC).
DWORD applyOwnerOnly(HANDLE h, ownerOnlySecurity& sec);

// Creates what is missing of dst's parents, for the tree copy and the tree moves (copy_tree_win32.cc).
// With a dstRoot, dst must lie below it, and the elements below it are created one by one, none of
// them a reparse point.
error makeDstParents(const std::string& dst, const std::string& dstRoot);

}  // namespace fx
