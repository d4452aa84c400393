// Windows only, inside the platform layer (built from win32_text_win32.cc): the program speaks
// UTF-8, the Win32 calls UTF-16. Also the "\\?\" form of a path, so that paths longer than MAX_PATH
// reach the file system whole, and the system's text for an error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text/error.h"
#include "platform/text/win32_text_internal.h"

namespace fx {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
inline std::wstring toWide(std::string_view s) { return w16::widen(s); }
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
inline std::string fromWide(std::wstring_view s) { return w16::narrow(s); }

// The path as the Win32 file calls take it: made absolute against the current directory, "/" turned
// into "\", "." and ".." resolved, and prefixed with "\\?\" (UNC shares: "\\?\UNC\host\share"), which
// lifts the MAX_PATH limit. Device paths ("\\.\pipe\x") and paths already in that form pass as they are.
std::wstring longPath(std::string_view path);
// The reverse for paths the system hands back: "\\?\C:\x" becomes "C:\x", "\\?\UNC\h\s" becomes "\\h\s".
std::wstring stripLongPrefix(std::wstring_view p);

// The system's text for a Win32 error code, without the trailing line break ("The system cannot
// find the file specified."): in English, else in the user's language, else "Win32 error N". The
// one text for every Windows error of the program (w16::errorText).
std::string winErrorText(DWORD code);
// "op path: cause".
error winPathError(std::string_view op, std::string_view path, DWORD code);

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

}  // namespace fx
