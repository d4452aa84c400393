// With the docker executor, the agent mounts each job's work folder into the step containers by its
// path; the engine resolves that path on its own host. An agent in a container (or one talking to
// an engine elsewhere) whose state folder is not mounted at the same path on the engine's host
// would run its steps in an empty folder the engine made. At start-up the agent writes a marker
// file with a random text into its work folder and has the engine read it back through a bind
// mount of that folder into a container that is created, never started.
#pragma once

#include "plane/records.h"
#include "platform/text/error.h"

namespace fx {

// No error when the engine sees the marker with its text; the mismatch error (which says to mount
// the state folder at the same path inside and outside) when it does not; any other failure of the
// check prefixed "work folder check: ".
[[nodiscard]] error checkWorkFolderMount(const config& cfg);

// The text of the mismatch error for the work folder dir.
std::string workFolderMismatch(const std::string& dir);

}  // namespace fx
