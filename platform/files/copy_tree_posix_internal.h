// The exact tree copy of the POSIX hosts, shared by the copy and the sync of the cache's trees. Every
// entry is reached through its open parent directory and never through a link; a copy keeps the
// kind of each entry (directory, regular file, symbolic link with its target unchanged), its
// permission bits without set-user-ID and set-group-ID, and its modification time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/files/dirlist_posix_internal.h"
#include "platform/text/error.h"

namespace fx {

inline constexpr int treeReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
inline constexpr int treeDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The permission bits a copy of an entry of mode m gets: read, write and execute of owner, group and
// others, and the sticky bit of a directory; never set-user-ID or set-group-ID.
inline mode_t keptMode(mode_t m) { return m & (S_ISDIR(m) ? 01777 : 0777); }

struct treeCopier {
  std::string srcPath, dstPath;  // the entries at hand, for messages
  std::vector<std::unique_ptr<dirListing>> levels;

  treeCopier();

  // Copies the entry name of the open directory srcDir, whose status (not following a link) is st,
  // to name in the open directory dstDir. What dst holds there already: a directory is copied into,
  // a regular file is overwritten, a link or a file gives way to a link; a link where a directory or a
  // file is to go, or a directory where a file or link is to go, ends the copy with an error, so the
  // copy never writes through a link. FIFOs, sockets and devices are passed over.
  error copyEntry(int srcDir, int dstDir, const char* name, const struct stat& st, size_t depth);
  // Copies the entries of the open directory srcFd into the open directory dstFd (both owned here),
  // then gives dstFd the mode and times of st.
  error copyDir(int srcFd, int dstFd, const struct stat& st, size_t depth);
  // Fills out from in (both open, at their start) and gives out the mode and times of st; fresh says
  // that out was just created with the mode of st.
  error fillFile(int in, int out, const struct stat& st, bool fresh);
  // Creates the file name in dstDir (or truncates the one there, never through a link) and fills it
  // from in, which is owned here.
  error copyFile(int in, int dstDir, const char* name, const struct stat& st);
  // Makes name in dstDir a link with the target of the link name in srcDir.
  error copyLink(int srcDir, int dstDir, const char* name, const struct stat& st);
  // The sorted listing buffers of one depth of the walk.
  dirListing& listing(size_t depth);
  // Opens the regular file name of dir for reading (treeReadFlags), without updating its access time
  // where the agent may ask for that (its own files).
  int openRead(int dir, const char* name);

 private:
  error copyBytes(int in, int out);

  std::unique_ptr<char[]> buf;
  bool tryClone = true;    // FICLONE until the file system refuses it
  bool kernelCopy = true;  // copy_file_range until the kernel cannot copy between the two files
  bool noAtime = true;     // O_NOATIME until a file that is not the agent's refuses it
  mode_t umaskBits = 0;
  bool umaskKnown = false;
};

// The target of the link name in the open directory dir; path names it in errors.
error readLinkAt(int dir, const char* name, const std::string& path, std::string& out);

// Opens the directory that is to hold path's last element (into fd, with that element in last),
// creating what is missing (0755). With a root, path must lie below it, and the elements between root
// and the last one are opened without following a link; without one, path's parents are created and
// opened as the host resolves them.
error openParentBelow(const std::string& path, const std::string& root, int& fd, std::string& last);

}  // namespace fx
