#include "platform/files/owner.h"

namespace fx {

// Files that a container writes through a bind mount on Windows stay removable by the agent.
std::optional<std::string> agentOwnerIds() { return std::nullopt; }

}  // namespace fx
