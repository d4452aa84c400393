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

// A script for shellArgs that runs the script in file path, in the same shell and with the exit
// status the script gives, for a script too long for a command line. POSIX: ". 'PATH'"; Windows:
// the text of the file made a script block and run in the same scope,
// ". ([scriptblock]::Create([IO.File]::ReadAllText('PATH')))", which no execution policy stops (one
// that group policy sets wins over -ExecutionPolicy Bypass for a script file).
std::string shellScriptFileCommand(const std::string& path);
// The file-name extension of such a script file: "sh", or "ps1" on Windows.
const char* shellScriptExtension();

}  // namespace fx
