// The sorted walk on POSIX: each directory is opened relative to its parent's descriptor without
// following links, listed completely, sorted, and its entries examined with fstatat (no following).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/files/dirlist_posix_internal.h"
#include "platform/files/walk.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

struct walker {
  const std::function<walkAction(const walkEntry&)>& visit;
  std::string path;
  std::string rel;
  std::vector<std::unique_ptr<dirListing>> levels;  // one listing buffer per depth

  // Walks the directory open at fd (owned here) at the given depth; false when the walk stops.
  bool walkDir(int fd, size_t depth) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return true;
    }
    if (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
    dirListing& list = *levels[depth];
    readSortedDir(d, list);  // a failed read keeps what was read before it
    const int dfd = dirfd(d);
    const size_t pathLen = path.size();
    const size_t relLen = rel.size();
    bool go = true;
    for (size_t i = 0; i < list.names.size() && go; ++i) {
      const std::string_view name = list.at(i);
      appendPathElement(path, name);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);

      const char* nameZ = name.data();  // NUL-terminated in the listing's arena
      struct stat st;
      fileKind kind = fileKind::none;
      int64_t size = -1;
      if (fstatat(dfd, nameZ, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        kind = kindOfMode(st.st_mode);
        size = static_cast<int64_t>(st.st_size);
      }
      const walkAction a = visit(walkEntry{path, rel, name, kind, size});
      if (a == walkAction::stop) {
        go = false;
      } else if (a == walkAction::proceed && kind == fileKind::directory) {
        const int sub = openat(dfd, nameZ, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) go = walkDir(sub, depth + 1);
      }
      path.resize(pathLen);
      rel.resize(relLen);
    }
    closedir(d);
    return go;
  }
};

}  // namespace

void walkTree(const std::string& root, const std::function<walkAction(const walkEntry&)>& visit) {
  walker w{visit, cleanPath(pathStyle::posix, root), std::string(), {}};
  const std::string name = baseName(pathStyle::posix, root);
  struct stat st;
  fileKind kind = fileKind::none;
  int64_t size = -1;
  if (lstat(w.path.c_str(), &st) == 0) {
    kind = kindOfMode(st.st_mode);
    size = static_cast<int64_t>(st.st_size);
  }
  const walkAction a = visit(walkEntry{w.path, w.rel, name, kind, size});
  if (a != walkAction::proceed || kind != fileKind::directory) return;
  const int fd = open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) w.walkDir(fd, 0);
}

}  // namespace fx
