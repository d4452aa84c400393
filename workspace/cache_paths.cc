#include "workspace/cache_paths.h"

namespace fx {

subPath safeSubPath(pathStyle st, std::string_view root, std::string_view rel) {
  const std::string clean = cleanPath(st, rel);
  if (clean == "." || clean == ".." || isAbsolutePath(st, clean) || clean.starts_with("..")) return {};
  std::string joined = joinPath(st, root, clean);
  std::string prefix = cleanPath(st, root);
  prefix.push_back(separator(st));
  if (!joined.starts_with(prefix)) return {};
  return {std::move(joined), true};
}

}  // namespace fx
