// The host-independent part of the service mode: the warning for a state directory in LocalSystem's
// profile.
#include "platform/service/service.h"

#include "platform/text/paths.h"
#include "platform/text/text.h"

namespace fx {

namespace {

// Whether path is dir or lies below it, by Windows' rules: letter case and the kind of separator
// do not count.
bool insideWindowsDir(const std::string& path, const std::string& dir) {
  const std::string p = toLowerAscii(cleanPath(pathStyle::windows, path));
  std::string d = toLowerAscii(cleanPath(pathStyle::windows, dir));
  if (p == d) return true;
  if (d.empty() || d.back() != '\\') d += '\\';
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0;
}

}  // namespace

std::string systemProfileWarning(const std::string& stateDir, const std::string& windowsDir) {
  if (windowsDir.empty() || !isAbsolutePath(pathStyle::windows, stateDir)) return "";
  for (const char* system : {"System32", "SysWOW64"}) {
    const std::string profile = joinPath(pathStyle::windows, joinPath(pathStyle::windows, windowsDir, system),
                                         "config\\systemprofile");
    if (insideWindowsDir(stateDir, profile)) {
      return formatf(
          "WARNING: the state directory %s is in LocalSystem's profile (%s), which 32-bit programs see as another "
          "folder (WOW64 file system redirection): give the agent a state directory of its own, "
          "-state-dir C:\\ProgramData\\Ferrolux (or FERROLUX_STATE_DIR)",
          stateDir, profile);
    }
  }
  return "";
}

}  // namespace fx
