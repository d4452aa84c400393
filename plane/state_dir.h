// Whether the programs that the agent starts can be handed the paths under a state directory: the
// check that start-up makes before anything uses it.
#pragma once

#include <string>
#include <vector>

#include "platform/text/error.h"
#include "platform/text/paths.h"

namespace fx {

// The longest path that Windows programs take without the "\\?\" form: MAX_PATH less the
// terminating NUL. (A working directory takes one less, for the backslash the system appends.)
inline constexpr size_t windowsPathLimit = 259;

// The length of the longest path the agent itself names under stateDir for another program, a job's
// deployment key stateDir\work\<buildId>\deploy_key with the longest build id the agent accepts, in
// UTF-16 units as Windows counts them. The job's source directory, the working directory of its
// steps, is shorter by seven.
size_t longestJobPathLength(pathStyle st, const std::string& stateDir);

// An error naming what cannot be carried when stateDir (as configured; a relative one is taken
// against workingDir for its length) holds something that a program
// would read differently from the path itself:
//  - "${" or "%": ssh expands both in the file names it is given (-i, UserKnownHostsFile), and the
//    key file's name of -i has no literal form for either;
//  - on Windows, a job path past windowsPathLimit (longestJobPathLength), which ssh, git and
//    PowerShell cannot be handed.
// Every other character is quoted where it is used (ssh option values, the ssh command git runs, the
// docker bind mount, the Windows command line).
error checkStateDir(pathStyle st, const std::string& stateDir, const std::string& workingDir);

// Who else can reach the state directory, checked at start-up before anything in it is read. Its
// content decides what runs (the caches are restored into the builds, the token is the agent's
// identity), so:
//  - the state directory, and its "work" and "cache" folders where they exist, owned by another
//    user, or open to changes by other users (POSIX: a group or other write bit; Windows: an entry
//    of its DACL that lets another account write): refused, with an error that names the path and
//    the command that fixes it. Not repaired: what another user may have put there stays there.
//  - the token file owned by another user: refused the same way.
//  - the token file open to other users for reading or writing: made owner-only, and that repair
//    returned as a line for the agent log.
// A path that does not exist is no problem: the agent creates it owner-only.
struct stateAccess {
  error err;
  std::vector<std::string> repaired;  // one agent log line per repair
};
stateAccess checkStateAccess(const std::string& stateDir);

}  // namespace fx
