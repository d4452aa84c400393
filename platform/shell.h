// The host shell that runs a step's script directly on the build machine.
#pragma once

#include <string>
#include <vector>

namespace fx {

// The shell program, looked up on the search path: "sh" on POSIX, "powershell" on Windows.
std::string shellProgram();
// The arguments that make the shell run script and end: "-c" script on POSIX; "-NoProfile"
// "-NonInteractive" "-ExecutionPolicy" "Bypass" "-Command" script on Windows.
std::vector<std::string> shellArgs(const std::string& script);

}  // namespace fx
