#include "workspace/cache_paths.h"

namespace fx {

subPath safeSubPath(pathStyle st, std::string_view root, std::string_view rel) {
  const std::string clean = cleanPath(st, rel);
  if (clean == "." || clean == ".." || isAbsolutePath(st, clean) || clean.starts_with("..")) return {};
  std::string joined = joinPath(st, root, clean);
  std::string prefix = cleanPath(st, root);
  prefix.push_back(separator(st));
  // Exactly one separator after the root: a root that is a bare UNC host ("\\\\host") reads a
  // second one as an empty share name, and that is no place inside it.
  if (!joined.starts_with(prefix) || joined.size() == prefix.size() || isSeparator(st, joined[prefix.size()]))
    return {};
  return {std::move(joined), true};
}

}  // namespace fx
