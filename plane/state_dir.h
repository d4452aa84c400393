// Whether the programs that the agent starts can be handed the paths under a state directory: the
// check that start-up makes before anything uses it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/paths.h"

namespace fx {

// The longest path a Windows program takes as its working directory (MAX_PATH less the terminating
// NUL and the backslash the system appends).
inline constexpr size_t windowsWorkingDirLimit = 258;

// The length of a job's source directory under stateDir (stateDir\work\<buildId>\src) with the
// longest build id the agent accepts, in UTF-16 units as Windows counts them.
size_t longestSourceDirLength(pathStyle st, const std::string& stateDir);

// An error naming what cannot be carried when stateDir (as configured; a relative one is taken
// against workingDir for its length) holds something that a program
// would read differently from the path itself:
//  - "${" or "%": ssh expands both in the file names it is given (-i, UserKnownHostsFile), and the
//    key file's name of -i has no literal form for either;
//  - on Windows, a job's source directory past windowsWorkingDirLimit, which no program can be
//    started in and which git cannot clone into.
// Every other character is quoted where it is used (ssh option values, the ssh command git runs, the
// docker bind mount, the Windows command line).
error checkStateDir(pathStyle st, const std::string& stateDir, const std::string& workingDir);

}  // namespace fx
