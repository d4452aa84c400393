// Runs a shell command line for a test's fixtures and returns its standard output without the
// trailing line ends.
#pragma once

#include <string>

namespace fx::test {

std::string shellOutput(const std::string& cmd);

}  // namespace fx::test
