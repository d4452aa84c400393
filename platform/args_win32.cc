/*
 * Splits the program's arguments from the wide command line, because argv can lose characters
 * outside the ANSI code page.
 */
#include <windows.h>

#include "platform/args.h"
#include "platform/cmdline.h"
#include "platform/win32_utf16.h"

namespace fx {

std::vector<std::string> programArguments(int argc, char** argv) {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr || *line == 0) return std::vector<std::string>(argv, argv + argc);
  return windowsSplitCommandLine(w16::narrow(line));
}

}  // namespace fx
