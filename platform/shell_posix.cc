/*
 * Supplies the sh invocation for a script.
 */
#include "platform/shell.h"

namespace fx {

std::string shellProgram() { return "sh"; }

// The script stays one element, so it needs no quoting.
std::vector<std::string> shellArgs(const std::string& script) { return {"-c", script}; }

}  // namespace fx
