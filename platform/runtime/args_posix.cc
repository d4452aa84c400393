/*
 * Copies argv into owned strings, leaving the bytes as given.
 */
#include "platform/runtime/args.h"

namespace fx {

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace fx
