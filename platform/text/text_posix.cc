#include "platform/text/console_text.h"
#include "platform/text/paths.h"

namespace fx {

// Programs here write UTF-8 or bytes of their own choosing: nothing is decoded.
bool consoleOutputToUtf8(std::string_view, std::string&) { return false; }

pathStyle hostPathStyle() { return pathStyle::posix; }

}  // namespace fx
