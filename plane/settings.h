// The settings, built once at start-up from options and environment variables (the record itself is
// in plane/records.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plane/records.h"

namespace fx {

// The value of environment variable k when it is set and not empty, otherwise def.
std::string env(const std::string& k, const std::string& def);

// What parseFlags decided, without side effects: when exit is set the caller writes stdoutText and
// stderrText and ends with exitCode; when fatal is set it is a fatal stop with that message.
struct flagsResult {
  config cfg;
  bool exit = false;
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  std::string fatal;
};
using envLookup = std::function<std::string(const std::string& k, const std::string& def)>;
flagsResult parseFlagsFrom(const std::string& program, const std::vector<std::string>& args, const envLookup& envFn,
                           const std::string& hostName, const std::string& home);

// The waits of planeWaits but the log tick, each divided by divisor (1: as they are). Tests only: the agent takes a
// divisor from FERROLUX_TEST_WAIT_DIVISOR, a whole number from 1 to 1000 (parseWaitDivisor).
planeWaits dividedWaits(int divisor);
bool parseWaitDivisor(const std::string& text, int& out);

// "ferrolux-agent <version> (<os>/<arch>)", the answer to -version.
std::string versionLine();

// Reads the command line and the environment; does not return on a bad option, a help request or a
// bad executor; -version prints versionLine() on standard output and exits with 0. Closes the
// process to other processes of its user first, and overwrites the registration token in the
// command line and the environment that the process was started with.
config parseFlags(int argc, char** argv);

}  // namespace fx
