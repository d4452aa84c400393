#include <windows.h>

#include "platform/text/console_text.h"
#include "platform/text/paths.h"
#include "platform/text/win32_text_internal.h"

namespace fx {
namespace {

// The code page console programs write in: the console's output code page, shared with the steps'
// programs when the agent runs in a console (a step may change it with chcp), else the OEM code page
// that a console made for a program of the agent's starts with.
UINT consoleCodePage() {
  const UINT cp = ::GetConsoleOutputCP();
  return cp != 0 ? cp : ::GetOEMCP();
}

void decodeLine(UINT cp, std::string_view text, std::string& out) {
  if (text.empty()) return;
  const int n = ::MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    out.append(text);  // left to the JSON writer, which replaces what is not UTF-8
    return;
  }
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  out += fromWide(w);
}

}  // namespace

bool consoleOutputToUtf8(std::string_view run, std::string& out) {
  if (validUtf8(run)) return false;
  const UINT cp = consoleCodePage();
  return decodeInvalidLines(run, out, [cp](std::string_view text, std::string& o) { decodeLine(cp, text, o); });
}

pathStyle hostPathStyle() { return pathStyle::windows; }

}  // namespace fx
