#include "platform/shell.h"

namespace fx {

std::string shellProgram() { return "powershell"; }

// A fresh Windows 10/11 machine restricts scripts (Restricted): without Bypass a step running
// .\build.ps1 would fail there. A policy set by group policy still takes precedence over it.
std::vector<std::string> shellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

}  // namespace fx
