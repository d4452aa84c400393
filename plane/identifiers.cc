// The rule for identifiers that the control plane hands out and the agent uses in paths and URLs.
#include <string_view>

#include "plane/control_plane.h"

namespace fx {

bool isSafeIdentifier(std::string_view id) {
  if (id.empty() || id.size() > maxIdentifierLength || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace fx
