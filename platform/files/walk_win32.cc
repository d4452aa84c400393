// The sorted walk on Windows: each directory is listed completely with FindFirstFileExW, sorted by
// the UTF-8 bytes of the names, and its entries classified from the listing. A link (a reparse point
// with a link's tag: symbolic link, junction, mount point) is reported as a link and never entered.
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/files/dirlist_win32_internal.h"
#include "platform/files/reparse_win32_internal.h"
#include "platform/files/walk.h"
#include "platform/files/win32_files_internal.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

struct walker {
  const std::function<walkAction(const walkEntry&)>& visit;
  std::string path;
  std::string rel;
  std::vector<std::unique_ptr<dirListing>> levels;  // one listing buffer per depth

  // Walks the directory at path, at the given depth; false when the walk stops.
  bool walkDir(size_t depth) {
    if (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
    dirListing& list = *levels[depth];
    readSortedDir(path, list);  // a failed listing keeps what was read before it
    const size_t pathLen = path.size();
    const size_t relLen = rel.size();
    bool go = true;
    for (size_t i = 0; i < list.names.size() && go; ++i) {
      const std::string_view name = list.at(i);
      appendPathElement(path, name);
      if (!rel.empty()) rel.push_back('\\');
      rel.append(name);
      const fileKind kind = kindOfAttributes(list.names[i].attrs, list.names[i].tag);
      const int64_t size = kind == fileKind::directory ? 0 : list.names[i].size;
      const walkAction a = visit(walkEntry{path, rel, name, kind, size});
      if (a == walkAction::stop) {
        go = false;
      } else if (a == walkAction::proceed && kind == fileKind::directory) {
        go = walkDir(depth + 1);
      }
      path.resize(pathLen);
      rel.resize(relLen);
    }
    return go;
  }
};

}  // namespace

void walkTree(const std::string& root, const std::function<walkAction(const walkEntry&)>& visit) {
  walker w{visit, cleanPath(pathStyle::windows, root), std::string(), {}};
  const std::string name = baseName(pathStyle::windows, root);
  fileKind kind = fileKind::none;
  int64_t size = -1;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(longPath(w.path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD attrs = data.dwFileAttributes;
    kind = kindOfAttributes(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagAt(longPath(w.path)) : 0);
    size = kind == fileKind::directory ? 0 : (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  const walkAction a = visit(walkEntry{w.path, w.rel, name, kind, size});
  if (a != walkAction::proceed || kind != fileKind::directory) return;
  w.walkDir(0);
}

}  // namespace fx
