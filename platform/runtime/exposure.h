// Keeping the agent's credentials out of reach of the other processes of the same user: the
// process's memory closed to them, and a token given on the command line or in the environment
// overwritten where the system shows them.
#pragma once

#include <string>
#include <string_view>

namespace fx {

// Linux: not dumpable (no core file; /proc/<pid> of the agent belongs to root, so environ, mem and
// the like are closed to processes of the same user, and they cannot attach to it). Windows: a
// process DACL that leaves the agent's own user (through OWNER RIGHTS) only to query, wait for and
// end it, so no other process of that user can read its memory or write a dump of it. Best effort:
// a host that does not support it leaves the process as it was.
void closeProcessToOthers();

// Overwrites value where the system keeps the command line that the process was started with: every
// argument that is value, and the part after "=" of every argument that ends in "=" and value (the
// "-option=value" form). Windows: also in the command line that GetCommandLineW gives out. Nothing
// for an empty value. argv is the C runtime's, as given to main.
void eraseFromCommandLine(int argc, char** argv, std::string_view value);

// Overwrites the value of the variable name where the system keeps the environment that the process
// was started with (Linux: the block that /proc/<pid>/environ shows, which unsetenv leaves as it
// was), then removes the variable.
void eraseFromEnvironment(const std::string& name);

}  // namespace fx
