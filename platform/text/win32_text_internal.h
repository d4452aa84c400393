// Windows only: UTF-8 <-> UTF-16 conversion and the system's text for an error code, for the
// platform layer's Windows files.
#pragma once

#include <string>
#include <string_view>

namespace fx::w16 {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);
// The system's message for a Win32 error code in the given language (a LANGID; 0: the user's),
// without its trailing line break ("The system cannot find the file specified."); "" when it has none.
std::string systemMessage(unsigned long code, unsigned long language);
// The system's message for a Win32 error code in English, else in the user's language, or
// "Win32 error N" when it has none.
std::string errorText(unsigned long code);

}  // namespace fx::w16
