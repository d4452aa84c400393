// The cache's tree moves on Windows: MoveFileExW within one volume, for trees that hold no reparse
// point; the copy keeps its content-only form, so a sync is a fresh copy.
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/files/copy_tree.h"
#include "platform/files/dirlist_win32_internal.h"
#include "platform/files/files.h"
#include "platform/files/move_tree.h"
#include "platform/files/win32_files_internal.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

bool noReparseBelow(std::string& path, std::vector<std::unique_ptr<dirListing>>& levels, size_t depth) {
  while (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
  dirListing& list = *levels[depth];
  if (readSortedDir(path, list) != 0) return false;
  const size_t len = path.size();
  for (size_t i = 0; i < list.names.size(); ++i) {
    const DWORD attrs = list.names[i].attrs;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    appendPathElement(path, list.at(i));
    if (!noReparseBelow(path, levels, depth + 1)) return false;
    path.resize(len);
  }
  return true;
}

error moveFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED: a move to another volume fails instead of copying.
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), 0))
    return winPathError("rename", from, GetLastError());
  return {};
}

}  // namespace

bool movableTree(const std::string& pathIn) {
  std::string path = cleanPath(pathStyle::windows, pathIn);
  const DWORD attrs = GetFileAttributesW(longPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
  std::vector<std::unique_ptr<dirListing>> levels;
  return noReparseBelow(path, levels, 0);
}

error moveTree(const std::string& srcIn, const std::string& dstIn, const std::string& dstRoot) {
  const std::string src = cleanPath(pathStyle::windows, srcIn);
  const std::string dst = cleanPath(pathStyle::windows, dstIn);
  const DWORD attrs = GetFileAttributesW(longPath(src).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winPathError("lstat", src, GetLastError());
  if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return makeError("move " + src + ": not a regular file or directory");
  if (error e = makeDstParents(dst, dstRoot)) return e;
  return moveFile(src, dst);
}

error exchangeTrees(const std::string& aIn, const std::string& bIn, const std::string& root) {
  const std::string a = cleanPath(pathStyle::windows, aIn);
  const std::string b = cleanPath(pathStyle::windows, bIn);
  if (error e = makeDstParents(a, root)) return e;
  if (error e = makeDstParents(b, root)) return e;
  // a steps aside under a name no cache path can take.
  const std::string aside = a + "~swap";
  if (error e = removeTree(aside)) return e;
  if (error e = moveFile(a, aside)) return e;
  if (error e = moveFile(b, a)) {
    ignoreError(moveFile(aside, a));
    return e;
  }
  if (error e = moveFile(aside, b)) {
    ignoreError(moveFile(a, b));
    ignoreError(moveFile(aside, a));
    return e;
  }
  return {};
}

error removeBelow(const std::string& pathIn, const std::string& root) {
  const std::string path = cleanPath(pathStyle::windows, pathIn);
  // The parents as a copy to path makes them: none of them a reparse point.
  if (error e = makeDstParents(path, root)) return e;
  return removeTree(path);
}

error syncTree(const std::string& src, const std::string& dst, const std::string& containRoot) {
  if (error e = removeTree(dst)) return e;
  return copyTree(src, dst, containRoot);
}

}  // namespace fx
