// Which Windows reparse points are links. A reparse point marks a file or directory that a file
// system filter handles; only some are links to another place: symbolic links, junctions (mount
// points) and the other name-surrogate tags (WSL's links, projected tombstones, ...). The others
// stand for the file's own data kept elsewhere (deduplicated or WOF-compressed files, cloud
// placeholders, ...) and are read as the plain files they are.
#pragma once

#include <cstdint>

namespace fx {

inline constexpr uint32_t reparseTagSymlink = 0xA000000Cu;
inline constexpr uint32_t reparseTagMountPoint = 0xA0000003u;
// The bit that marks a tag whose reparse point names another file or directory.
inline constexpr uint32_t reparseTagNameSurrogateBit = 0x20000000u;

constexpr bool reparseTagIsLink(uint32_t tag) { return (tag & reparseTagNameSurrogateBit) != 0; }

}  // namespace fx
