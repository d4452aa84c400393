// The file helpers that both hosts share: containment of resolved paths and of links.
#include "platform/files/files.h"
#include "platform/text/text.h"

#include <utility>

namespace fx {

bool resolvesInside(const std::string& root, const std::string& path) {
  std::string r, p;
  // A path that cannot be resolved, on either side, counts as not inside.
  if (resolvePath(root, r) || resolvePath(path, p)) return false;
  return resolvedInside(r, p);
}

linkCheck checkLink(linkFence& fence, const std::string& path, std::string_view op, std::string& why) {
  if (!fence.rootResolved) {
    // Set before the attempt, so a root that fails to resolve is not tried again for each link.
    fence.rootResolved = true;
    if (resolvePath(fence.root, fence.rootReal)) fence.rootReal.clear();
  }
  // Each call overwrites target, so a caller has to use it before checking the next link.
  if (error err = resolvePath(path, fence.target, op)) {
    why = std::move(err.text);
    return linkCheck::unresolved;
  }
  if (!resolvedInside(fence.rootReal, fence.target)) {
    why = "link target outside " + fence.root;
    return linkCheck::outside;
  }
  return linkCheck::inside;
}

std::string keyFileContent(std::string_view key) {
  // A key ending in three line feeds ends in one; an empty key gives a lone line feed.
  std::string out(trimSpace(key));
  out.push_back('\n');
  return out;
}

error writeKeyFile(const std::string& path, std::string_view key) { return writeFile(path, keyFileContent(key), 0600); }

}  // namespace fx
