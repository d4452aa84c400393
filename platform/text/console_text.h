// Text that console programs write to a pipe. On Windows, PowerShell 5.1 and most console programs
// write in the console's output code page (the OEM code page: 850 on a German system, 437 on an
// American one), not in UTF-8; the agent carries text as UTF-8.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fx {

// Whether s is valid UTF-8 from its first byte to its last.
bool validUtf8(std::string_view s);

// A run of whole lines as the line reader hands them over (each ends in a line feed, the last one may
// lack it), with every line that is not valid UTF-8 replaced by what decode makes of it (decode gets
// the line without its line feed and without a carriage return before it, and appends UTF-8 to its
// second argument). Valid lines and every line ending stay as they are. Returns false, and leaves
// out alone, when the whole run is valid UTF-8.
bool decodeInvalidLines(std::string_view run, std::string& out,
                        const std::function<void(std::string_view, std::string&)>& decode);

// The host's decoding of a step's output (a run of lines as above) into UTF-8, before it is masked:
// on Windows the lines that are not valid UTF-8 are read in the console's output code page, or the
// OEM code page when the agent has no console. Elsewhere output is taken as it comes: false, always.
bool consoleOutputToUtf8(std::string_view run, std::string& out);

}  // namespace fx
