// Windows command-line quoting, as a pure function so that it is tested on every host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fx {

// One argument in the standard Windows quoting (the rules CommandLineToArgvW and the C runtime read):
// left as it is when non-empty and free of blanks, tabs, line feeds, vertical tabs and double quotes;
// otherwise in double quotes, backslashes doubled before a quote and at the end, quotes escaped.
std::string windowsQuoteArg(std::string_view arg);
// The program and its arguments joined by blanks, each quoted as above.
std::string windowsCommandLine(const std::vector<std::string>& argv);
// The reading side of the same rules (CommandLineToArgvW's), for tests and round trips.
std::vector<std::string> windowsSplitCommandLine(std::string_view cmdline);

}  // namespace fx
