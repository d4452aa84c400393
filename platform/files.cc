// The file helpers that both hosts share: containment of resolved paths and of links.
#include "platform/files.h"

namespace fx {

bool resolvesInside(const std::string& root, const std::string& path) {
  std::string r, p;
  if (resolvePath(root, r) || resolvePath(path, p)) return false;
  return resolvedInside(r, p);
}

error resolveLink(linkFence& fence, const std::string& path, std::string_view op, bool& inside) {
  inside = false;
  if (!fence.rootResolved) {
    fence.rootResolved = true;
    if (resolvePath(fence.root, fence.rootReal)) fence.rootReal.clear();
  }
  if (error err = resolvePath(path, fence.target, op)) return err;
  inside = resolvedInside(fence.rootReal, fence.target);
  return noError();
}

}  // namespace fx
