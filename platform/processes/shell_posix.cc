/*
 * Supplies the sh invocation for script text or a script file.
 */
#include "platform/processes/shell.h"

#include "platform/text/quoting.h"

namespace fx {

std::string shellProgram() { return "sh"; }

std::vector<std::string> shellArgs(const std::string& script) { return {"-c", script}; }

// The dot command searches PATH for a path that has no slash.
std::string shellScriptFileCommand(const std::string& path) { return ". " + posixShellQuote(path); }

const char* shellScriptExtension() { return "sh"; }

}  // namespace fx
