#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>

#include "platform/runtime/exposure.h"

extern char** environ;

namespace fx {

void closeProcessToOthers() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void eraseFromCommandLine(int argc, char** argv, std::string_view value) {
  if (value.empty() || argv == nullptr) return;
  for (int i = 1; i < argc; i++) {
    char* arg = argv[i];
    if (arg == nullptr) continue;
    const size_t n = std::strlen(arg);
    if (n < value.size() || std::memcmp(arg + n - value.size(), value.data(), value.size()) != 0) continue;
    if (n == value.size() || arg[n - value.size() - 1] == '=') std::memset(arg + n - value.size(), '*', value.size());
  }
}

void eraseFromEnvironment(const std::string& name) {
  if (name.empty()) return;
  // The strings of the environment the process started with lie in its original block; the array
  // points into it until setenv replaces an entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    char* entry = *e;
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') {
      char* v = entry + name.size() + 1;
      std::memset(v, '*', std::strlen(v));
    }
  }
  (void)::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): at start-up, before other threads read it
}

}  // namespace fx
