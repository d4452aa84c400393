/*
 * Builds the owner text from the process's effective ids, with none for root.
 */
#include "platform/files/owner.h"

#include <unistd.h>

namespace fx {

std::optional<std::string> agentOwnerIds() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return std::nullopt;
  return std::to_string(uid) + ":" + std::to_string(::getegid());
}

}  // namespace fx
