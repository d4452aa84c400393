// Environment and host facts on Windows: the process's own (UTF-16) environment, read as UTF-8.
#include <windows.h>

#include "platform/runtime/env.h"
#include "platform/text/quoting.h"
#include "platform/text/win32_text_internal.h"

namespace fx {

std::vector<std::string> environmentList() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of NUL-terminated entries closed by an empty one. For "A=1", "B=2" each
  // step moves 3 + 1 characters, and the second lands on the closing NUL.
  for (const wchar_t* e = block; *e;) {
    std::wstring_view entry(e);
    out.push_back(fromWide(entry));
    e += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> getEnv(const std::string& name) {
  // A name with "=" or NUL would name another variable or none at all.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
  std::wstring wname = toWide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // Zero stands for both a missing variable and an empty value, so the last error decides. It is
    // cleared before the call because a stale ERROR_ENVVAR_NOT_FOUND would make an empty value
    // look unset.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    // On success n leaves out the NUL: 255 characters fit the first buffer and give n = 255, while
    // 256 characters give n = 257 and another round. The loop also covers a value that grows
    // between two calls.
    if (n < buf.size()) {
      buf.resize(n);
      return fromWide(buf);
    }
    buf.assign(n, L'\0');  // n counts the terminating NUL here
  }
}

error setHostEnv(const std::string& name, const std::optional<std::string>& value) {
  // Kept in a local so that the pointer stays valid during the call. A null pointer removes the
  // variable, whereas an empty string is passed on as a value.
  const std::wstring v = value ? toWide(*value) : std::wstring();
  if (!::SetEnvironmentVariableW(toWide(name).c_str(), value ? v.c_str() : nullptr))
    return makeError("setenv " + name + ": " + winErrorText(::GetLastError()));
  return noError();
}

bool hostEnvFoldsCase() { return true; }

std::string hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  // The call without a buffer is expected to fail and only reports the size needed, including the
  // NUL. The second call sets size to the length without it, so the resize below drops the
  // terminator.
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return "";
  buf.resize(size);
  return fromWide(buf);
}

std::string homeDirectory() { return getEnv("USERPROFILE").value_or(""); }

std::string_view hostOsName() { return "windows"; }
std::string_view hostPlatform() { return "windows/amd64"; }
std::string_view hostDefaultLabels() { return "windows"; }
std::string_view hostSearchPathName() { return "%PATH%"; }

std::vector<std::string> programArguments(int argc, char** argv) {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr || *line == 0) return std::vector<std::string>(argv, argv + argc);
  return windowsSplitCommandLine(fromWide(line));
}

// Windows trims the working sets of idle processes itself.
void releaseIdleMemory() {}

}  // namespace fx
