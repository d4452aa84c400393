#include "platform/processes/shell.h"

namespace fx {

std::string shellProgram() { return "powershell"; }

// A fresh Windows 10/11 machine restricts scripts (Restricted): without Bypass a step running
// .\build.ps1 would fail there. A policy set by group policy still takes precedence over it.
std::vector<std::string> shellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::string shellScriptFileCommand(const std::string& path) {
  // A literal in single quotes: PowerShell ends one at any of its single quotation marks (the
  // typographic ones too), and each is doubled to stand for itself.
  std::string quoted = "'";
  for (size_t i = 0; i < path.size(); i++) {
    quoted += path[i];
    if (path[i] == '\'') {
      quoted += '\'';
    } else if (path.compare(i, 3, "\xE2\x80\x98") == 0 || path.compare(i, 3, "\xE2\x80\x99") == 0 ||
               path.compare(i, 3, "\xE2\x80\x9A") == 0 || path.compare(i, 3, "\xE2\x80\x9B") == 0) {
      quoted.append(path, i + 1, 2);
      quoted.append(path, i, 3);
      i += 2;
    }
  }
  quoted += "'";
  return ". ([scriptblock]::Create([IO.File]::ReadAllText(" + quoted + ")))";
}

const char* shellScriptExtension() { return "ps1"; }

}  // namespace fx
