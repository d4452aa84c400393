// Keeping the resident memory of a waiting agent small.
#pragma once

namespace fx {

// Gives back what the process holds but does not use while it waits for work: the free pages of the
// heap, and (where the system allows) the resident pages of its program and library files that are
// plain copies of those files (code and read-only data read at start-up or by the last job). Pages
// that are needed again are read back from the system's file cache on first touch. Call it when
// the process goes idle; it takes about a millisecond and changes nothing of what the process does.
void releaseIdleMemory();

}  // namespace fx
