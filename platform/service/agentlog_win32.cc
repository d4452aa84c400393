// The agent log's host calls on Windows.
#include <windows.h>

#include "platform/files/win32_files_internal.h"
#include "platform/service/agentlog_internal.h"

namespace fx {

std::tm localTimeOf(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void writeStandardError(std::string_view text) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no standard error (a detached service)
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows its own code page's characters for bytes: it gets the text as UTF-16.
    const std::wstring w = toWide(text);
    size_t put = 0;
    while (put < w.size()) {
      const DWORD chunk = w.size() - put > 16384 ? 16384 : static_cast<DWORD>(w.size() - put);
      DWORD wrote = 0;
      if (!::WriteConsoleW(h, w.data() + put, chunk, &wrote, nullptr) || wrote == 0) return;
      put += wrote;
    }
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD chunk = text.size() - done > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(text.size() - done);
    DWORD wrote = 0;
    if (!::WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

// No system journal on Windows: a service's log goes to its file.
bool standardErrorIsJournal() { return false; }

error openForAppend(const std::string& path, appendHandle& out, std::int64_t& size) {
  ownerOnlySecurity sec;
  if (error e = makeOwnerOnly(sec, false)) return prefixError("open " + path + ": ", e);
  const std::wstring w = longPath(path);
  // Others may read the log while it grows; the file is never followed through a link.
  // Write access as a whole (wine refuses writes through a handle with append access only); every
  // write goes to the end (appendAll), and this process is the file's one writer.
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, &sec.attrs, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winPathError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return winPathError("open", path, e);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return winPathError("open", path, ERROR_CANT_ACCESS_FILE);
  }
  // An existing file gets the owner-only access too.
  if (DWORD e = applyOwnerOnly(h, sec); e != ERROR_SUCCESS) {
    ::CloseHandle(h);
    return winPathError("chmod", path, e);
  }
  out.v = reinterpret_cast<std::intptr_t>(h);
  size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return noError();
}

bool appendAll(appendHandle& h, std::string_view text) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(h.v), zero, nullptr, FILE_END)) return false;
  size_t done = 0;
  while (done < text.size()) {
    DWORD chunk = text.size() - done > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(text.size() - done);
    DWORD wrote = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(h.v), text.data() + done, chunk, &wrote, nullptr) || wrote == 0)
      return false;
    done += wrote;
  }
  return true;
}

void closeAppend(appendHandle& h) {
  if (h.open()) ::CloseHandle(reinterpret_cast<HANDLE>(h.v));
  h.v = -1;
}

error replaceFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return winPathError("rename", from, ::GetLastError());
  return noError();
}

}  // namespace fx
