// File-system helpers: whole files with permission bits, directories, trees, status, free space,
// owners, key files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/error.h"

namespace fx {

// Reads a whole file. Errors name the path and the cause ("open PATH: no such file or directory").
error readFile(const std::string& path, std::string& out);
// Creates or truncates the file with owner-only access when mode is 0600 (Windows: an owner-only DACL),
// and writes data. The mode applies also when the file already existed.
error writeFile(const std::string& path, const std::string& data, unsigned mode);
// Creates the directory and its missing parents with mode (0700: owner only). An existing directory
// is no error.
error makeDirs(const std::string& path, unsigned mode);
// Removes the tree at path; a missing path is no error. Never follows links. On Windows an entry that
// another process holds open (a sharing violation, access denied, a deleted file that lingers) is
// tried again for a few seconds before the removal fails.
error removeTree(const std::string& path);

enum class fileKind { none, regular, directory, symlink, other };
struct fileStatus {
  fileKind kind = fileKind::none;
  int64_t size = 0;
  unsigned mode = 0;  // permission bits
};
// Status following links (stat) / not following them (lstat). An error when it cannot be had.
error statPath(const std::string& path, fileStatus& out);
error lstatPath(const std::string& path, fileStatus& out);
bool pathExists(const std::string& path);

// The absolute form of path with every link resolved (realpath). An error when it cannot be had,
// worded "op path: cause".
error resolvePath(const std::string& path, std::string& out, std::string_view op = "realpath");
// Whether path (resolved, links followed) lies inside the resolved directory root, or is root itself.
bool resolvesInside(const std::string& root, const std::string& path);
// Whether the already resolved path lies inside the already resolved directory root, or is root
// itself, by the host's rules (Windows: letter case is not told apart). An empty root holds nothing.
bool resolvedInside(std::string_view rootReal, std::string_view pathReal);

// The containment test for the links met in one walk of a tree: a link is followed only when its
// target lies inside the tree. The tree's root is resolved once, on first use.
struct linkFence {
  std::string root;      // the tree as the walk names it
  std::string rootReal;  // resolved; "" when it could not be (then nothing lies inside)
  bool rootResolved = false;
  std::string target;  // the resolved target of the link last asked about
};
enum class linkCheck { inside, outside, unresolved };
// Resolves the link at path into fence.target and tells where it leads. When not inside the fence's
// root, why says so: "link target outside ROOT", or for a link that cannot be resolved (a dangling
// one) the cause as "op path: cause".
linkCheck checkLink(linkFence& fence, const std::string& path, std::string_view op, std::string& why);

// A fresh temporary directory under the system's temporary folder (tests and benchmarks).
error makeTempDir(const std::string& prefix, std::string& out);

// Free space on the file system that holds a path.
// The bytes the current user may still write on the file system of path (an existing folder).
[[nodiscard]] error freeDiskBytes(const std::string& path, std::uint64_t& out);

// Who owns the files the agent makes, as container tools name owners.
// "UID:GID" of the agent's process when it runs as a user other than root on a system whose files
// carry numeric owners: what a container running as root writes into a folder of the agent's is
// then root's, and the agent cannot remove it. None as root, and on Windows, where files written
// through a container's bind mount stay the agent's to remove.
std::optional<std::string> agentOwnerIds();

// Private key files for ssh: the job's key text as ssh reads it, in a file only the agent's user may
// open (ssh refuses a key that others can read).
// The content of a key file: the key without surrounding white space, followed by one line feed.
std::string keyFileContent(std::string_view key);

// Creates or truncates the file at path with owner-only access and writes keyFileContent(key) to it.
// The error is writeFile's.
error writeKeyFile(const std::string& path, std::string_view key);

// Which Windows reparse points are links. A reparse point marks a file or directory that a file
// system filter handles; only some are links to another place: symbolic links, junctions (mount
// points) and the other name-surrogate tags (WSL's links, projected tombstones, ...). The others
// stand for the file's own data kept elsewhere (deduplicated or WOF-compressed files, cloud
// placeholders, ...) and are read as the plain files they are.
inline constexpr uint32_t reparseTagSymlink = 0xA000000Cu;
inline constexpr uint32_t reparseTagMountPoint = 0xA0000003u;
// The bit that marks a tag whose reparse point names another file or directory.
inline constexpr uint32_t reparseTagNameSurrogateBit = 0x20000000u;

constexpr bool reparseTagIsLink(uint32_t tag) { return (tag & reparseTagNameSurrogateBit) != 0; }

}  // namespace fx
