/*
 * Runs a command through popen and gathers its standard output block by block; a failed popen
 * gives an empty string.
 */
#include "support/shell_output.h"

#include <cstdio>

namespace fx::test {

std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace fx::test
