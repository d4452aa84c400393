// The files that hold the agent's own state: the lock that makes a state directory one agent's, a
// file replaced whole or not at all, and who besides the agent's user can reach a path.
#pragma once

#include <string>

#include "platform/text/error.h"

namespace fx {

// Takes an exclusive lock on the file at path (created owner-only when missing) and holds it for the
// rest of the process's life: it is never given back, and no child process inherits it, so it ends
// with the process however that ends (a SIGKILL included). busy is set, with an error, when another
// process holds it. POSIX: flock; Windows: LockFileEx.
error lockForLife(const std::string& path, bool& busy);
// Gives up every lock taken so far, for a process that is about to end after a failed start and
// removes the folder it made (on Windows a file held open keeps its folder from being removed).
void releaseLocks();

// Replaces the file at path with data, readable and writable by its owner only, so that path holds
// either what it held before or all of data, whenever the process or the machine stops: data goes to
// path + ".tmp" in the same folder, is flushed to disk, and that file is renamed over path.
error replaceFileWhole(const std::string& path, const std::string& data);

// Removes the directory at path when it is empty; an error otherwise (and when it is not there).
error removeEmptyDir(const std::string& path);

// True when nothing at all is at path (no file, directory or link), as opposed to something that
// cannot be read. A missing folder on the way counts as missing too.
bool pathMissing(const std::string& path);

// Who besides the agent's user can change or read what is at path (links followed).
struct pathAccess {
  bool ownedByUser = true;      // POSIX: owned by the effective user; Windows: not told (always true)
  std::string owner;            // the owner as messages name it ("uid 1001"), when not the user
  bool othersMayWrite = false;  // POSIX: a group or other write bit; Windows: an allowing entry of the
                                // DACL (or none at all) that lets another account write or add files
  bool othersMayRead = false;   // the same for reading
  std::string mode;             // POSIX: the permission bits as "0755"; Windows: empty
};
error accessOf(const std::string& path, pathAccess& out);

// Makes path reachable by its owner alone: 0700 for a directory, 0600 for a file (Windows: the
// owner-only protected DACL that the agent gives what it creates).
error restrictToOwner(const std::string& path, bool directory);

// How messages tell the operator to make path owner-only on this host: "chmod 700 PATH" /
// "icacls PATH /inheritance:r /grant:r USER:(OI)(CI)F", with PATH quoted for the host's shell.
std::string ownerOnlyFix(const std::string& path, bool directory);
// The same for handing path over to the agent's user: "chown USER PATH" (Windows: "icacls PATH
// /setowner USER").
std::string takeOwnershipFix(const std::string& path);

}  // namespace fx
