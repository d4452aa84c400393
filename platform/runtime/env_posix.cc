// Environment and host facts on POSIX hosts.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/runtime/env.h"
#include "platform/text/os_error_posix_internal.h"

extern char** environ;

namespace fx {

std::vector<std::string> environmentList() {
  std::vector<std::string> out;
  // The array ends with a null pointer; environ itself may also be null, as after clearenv, which
  // gives an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate the pointer that getenv returned.
  return std::string(v);
}

// An empty string is still a value and goes to setenv, whose last argument 1 replaces an existing
// entry; only nothing leads to unsetenv.
error setHostEnv(const std::string& name, const std::optional<std::string>& value) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): only while no other thread reads the environment (env.h)
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) return makeError("setenv " + name + ": " + errnoText(errno));
  return noError();
}

bool hostEnvFoldsCase() { return false; }

std::string hostName() {
  // The last byte is not offered to gethostname and stays zero, so buf is terminated even if a
  // name fills the rest.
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

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace fx
