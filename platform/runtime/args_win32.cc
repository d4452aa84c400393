/*
 * Splits the system's UTF-16 command line after narrowing it to UTF-8, falling back to argv when
 * that line is null or empty.
 */
#include <windows.h>

#include "platform/runtime/args.h"
#include "platform/text/cmdline.h"
#include "platform/text/win32_text_internal.h"

namespace fx {

std::vector<std::string> programArguments(int argc, char** argv) {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr || *line == 0) return std::vector<std::string>(argv, argv + argc);
  return windowsSplitCommandLine(w16::narrow(line));
}

}  // namespace fx
