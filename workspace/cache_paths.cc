#include "workspace/cache_paths.h"

namespace fx {

subPath safeSubPath(pathStyle st, std::string_view root, std::string_view rel) {
  const std::string clean = cleanPath(st, rel);
  // A volume name refuses the path too: a drive-relative "C:..\\..\\x" keeps its ".." elements when
  // cleaned, and after the join they would climb out of the root.
  if (clean == "." || clean == ".." || isAbsolutePath(st, clean) || clean.starts_with("..") ||
      volumeNameLength(st, clean) > 0)
    return {};
  std::string joined = joinPath(st, root, clean);
  const std::string cleanRoot = cleanPath(st, root);
  std::string prefix = cleanRoot;
  prefix.push_back(separator(st));
  // Something must follow the root: on windows "\\" names the root itself, and a UNC share root
  // keeps the separator after it ("\\\\host\\share\\").
  if (!joined.starts_with(prefix) || joined.size() == prefix.size()) return {};
  // The join keeps the root's volume: below a root that is a bare UNC host ("\\\\host") the first
  // element would be read as a share name ("", ".", "x"), which is no place inside the root.
  if (volumeNameLength(st, joined) != volumeNameLength(st, cleanRoot)) return {};
  return {std::move(joined), true};
}

}  // namespace fx
