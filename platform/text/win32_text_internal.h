// Windows only, for the platform's Windows files: the program speaks UTF-8, the Win32 calls UTF-16;
// and the system's text for an error code. Without <windows.h>, so that a file that needs winsock2.h
// first can include it.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring toWide(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view s);
// The system's message for a Win32 error code in the given language (a LANGID; 0: the user's),
// without its trailing line break ("The system cannot find the file specified."); "" when it has none.
std::string systemMessage(unsigned long code, unsigned long language);
// The system's text for a Win32 error code (a DWORD), without the trailing line break: in English,
// else in the user's language, else "Win32 error N". The one text for every Windows error of the
// program.
std::string winErrorText(unsigned long code);
// "op path: cause".
error winPathError(std::string_view op, std::string_view path, unsigned long code);

}  // namespace fx
