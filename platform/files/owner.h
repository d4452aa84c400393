// Who owns the files the agent makes, as container tools name owners.
#pragma once

#include <optional>
#include <string>

namespace fx {

// "UID:GID" of the agent's process when it runs as a user other than root on a system whose files
// carry numeric owners: what a container running as root writes into a folder of the agent's is
// then root's, and the agent cannot remove it. None as root, and on Windows, where files written
// through a container's bind mount stay the agent's to remove.
std::optional<std::string> agentOwnerIds();

}  // namespace fx
