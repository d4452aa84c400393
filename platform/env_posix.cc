// Environment and host facts on POSIX hosts.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/env.h"

// Reads the process environment and host facts; the system, platform and label names are fixed
// strings, not probed.
extern char** environ;

namespace fx {

std::vector<std::string> environmentList() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> getEnv(const std::string& name) {
  // An unset variable gives nullopt, one set to nothing an empty string.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool hostEnvFoldsCase() { return false; }

std::string hostName() {
  // Zeroed, with the last byte held back from gethostname, so a cut-off name is still terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string homeDirectory() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string_view hostOsName() { return "linux"; }
std::string_view hostPlatform() { return "linux/amd64"; }
std::string_view hostDefaultLabels() { return "linux"; }
std::string_view hostSearchPathName() { return "$PATH"; }

}  // namespace fx
