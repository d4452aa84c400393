// A control group of the agent's own (Linux, cgroup v2), where the agent may make one below its own:
// the agent and everything it starts from then on are inside it, and nothing inside can leave it
// without write access to the hierarchy, however it changes its pid, process group or session. The
// guard of the process groups, outside it, kills the whole group when the agent dies. Only for the
// child-process code.
#pragma once

#include <string>

namespace fx {

struct agentCgroup {
  std::string dir;     // the group made for the agent ("<own>/ferrolux-<pid>"); empty: none
  std::string parent;  // the group the agent was in, where it goes back before an orderly exit
};

// Makes the group where the hierarchy lets this process write; an empty dir when it cannot (no
// cgroup v2, a read-only or foreign hierarchy). Empty groups of the same name left by agents that are
// gone are removed on the way.
agentCgroup makeAgentCgroup();

// Moves this process (all its threads) into the group at dir; false when that failed.
bool moveIntoCgroup(const std::string& dir);

}  // namespace fx
