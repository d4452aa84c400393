#include "platform/shell.h"

namespace fx {

std::string shellProgram() { return "powershell"; }

std::vector<std::string> shellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", script};
}

}  // namespace fx
