// UTF-8 <-> UTF-16 and error texts through the Win32 conversion functions.
#include <windows.h>

#include <climits>

#include "platform/text/win32_text_internal.h"

namespace fx {

std::wstring toWide(std::string_view s) {
  // The Win32 call takes its length as an int, so longer input gives an empty result, just as
  // empty input and a failed conversion do.
  if (s.empty() || s.size() > INT_MAX) return {};
  // Without an output buffer the call only counts UTF-16 units. The explicit length leaves out a
  // terminator: the two bytes of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view s) {
  if (s.empty() || s.size() > INT_MAX) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code, unsigned long language) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text and store its address in buf, hence the
  // cast of &buf. IGNORE_INSERTS keeps placeholders such as %1 as they are, since no arguments are
  // passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = fromWide(std::wstring_view(buf, n));
  // The system allocated this buffer with LocalAlloc, so it is released here, after fromWide has
  // copied the text.
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string winErrorText(unsigned long code) {
  std::string text = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = systemMessage(code, 0);  // no English text installed: the user's language
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return text;
}

// Sorts codes into kinds that callers can test without parsing the message. ERROR_TIMEOUT (1460)
// and WAIT_TIMEOUT (258) are distinct codes for one kind; unlisted codes become other.
errorKind winErrorKind(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errorKind::notFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return errorKind::permission;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return errorKind::timedOut;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
      return errorKind::cancelled;
    default:
      return errorKind::other;
  }
}

error winPathError(std::string_view op, std::string_view path, unsigned long code) {
  return opPathError(op, path, winErrorText(code), winErrorKind(code));
}

}  // namespace fx
