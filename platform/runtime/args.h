// The program's own command line as UTF-8 arguments.
#pragma once

#include <string>
#include <vector>

namespace fx {

// argv[0] first. POSIX: argv as given. Windows: the command line as the system holds it (UTF-16),
// split by the C runtime's rules, so that arguments outside the ANSI code page (a state directory
// with non-ASCII letters, an agent name) arrive intact rather than as the code page's stand-ins.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace fx
