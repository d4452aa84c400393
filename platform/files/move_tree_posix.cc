// The cache's tree moves and syncs on POSIX hosts: renames through open parent directories, and a
// sync that walks both trees side by side through directory descriptors, never following a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/copy_tree_posix_internal.h"
#include "platform/files/dirlist_posix_internal.h"
#include "platform/files/fd_posix_internal.h"
#include "platform/files/files.h"
#include "platform/files/move_tree.h"
#include "platform/text/os_error_posix_internal.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

constexpr size_t cmpSize = 64 * 1024;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether an entry of status st can be kept as it is: it has no set-user-ID or set-group-ID bit (a
// copy drops them), and it is uid's own unless uid is root.
bool keepable(const struct stat& st, uid_t uid) {
  return (st.st_mode & (S_ISUID | S_ISGID)) == 0 && (uid == 0 || st.st_uid == uid);
}

// Whether every entry below the directory dirFd (owned here) is keepable.
bool keepableBelow(int dirFd, uid_t uid, size_t depth, std::vector<std::unique_ptr<dirListing>>& levels) {
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return false;
  }
  struct dirCloser {
    DIR* d;
    ~dirCloser() { closedir(d); }
  } closer{d};
  while (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
  dirListing& list = *levels[depth];
  if (readSortedDir(d, list) != 0) return false;
  const int fd = dirfd(d);
  for (size_t i = 0; i < list.names.size(); ++i) {
    struct stat st;
    if (fstatat(fd, list.at(i).data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !keepable(st, uid)) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = openat(fd, list.at(i).data(), treeDirFlags);
    if (sub < 0 || !keepableBelow(sub, uid, depth + 1, levels)) return false;
  }
  return true;
}

// Splits a cleaned path into the directory that holds its last element, opened, and that element.
error openParent(const std::string& path, uniqueFd& fd, std::string& last) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  last = slash == std::string::npos ? path : path.substr(slash + 1);
  fd.reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return pathError("open", parent, errno);
  return {};
}

// Brings the tree below one directory of dst level with the same directory of src.
struct syncer {
  treeCopier cp;  // its srcPath and dstPath name the entries at hand
  std::vector<std::unique_ptr<dirListing>> dstLevels;
  std::unique_ptr<char[]> a, b;

  dirListing& dstListing(size_t depth) {
    while (dstLevels.size() <= depth) dstLevels.push_back(std::make_unique<dirListing>());
    return *dstLevels[depth];
  }

  // Reads up to n bytes, fewer only at the end of the file.
  static ssize_t readFull(int fd, char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t k = read(fd, p + got, n - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return -1;
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
  }

  // Whether the regular files srcName in srcDir and dstName in dstDir, both of size bytes, hold the
  // same bytes; dstFd gets dst's file, open, for its mode and times.
  error sameContent(int srcDir, const char* srcName, int dstDir, const char* dstName, off_t size, uniqueFd& dstFd,
                    bool& same) {
    same = false;
    uniqueFd in(cp.openRead(srcDir, srcName));
    if (!in) return pathError("open", cp.srcPath, errno);
    dstFd.reset(cp.openRead(dstDir, dstName));
    if (!dstFd) return pathError("open", cp.dstPath, errno);
    if (!a) {
      a = std::make_unique<char[]>(cmpSize);
      b = std::make_unique<char[]>(cmpSize);
    }
    for (off_t left = size; left > 0;) {
      const size_t want = left < static_cast<off_t>(cmpSize) ? static_cast<size_t>(left) : cmpSize;
      const ssize_t n = readFull(in.get(), a.get(), want);
      if (n < 0) return pathError("read", cp.srcPath, errno);
      const ssize_t m = readFull(dstFd.get(), b.get(), want);
      if (m < 0) return pathError("read", cp.dstPath, errno);
      if (n != static_cast<ssize_t>(want) || m != n || std::memcmp(a.get(), b.get(), want) != 0) return {};
      left -= n;
    }
    same = true;
    return {};
  }

  // Replaces the entry name of dstDir with a copy of src's.
  error replace(int srcDir, int dstDir, const char* name, const struct stat& st, size_t depth) {
    if (error err = removeTreeAt(dstDir, name, cp.dstPath)) return err;
    return cp.copyEntry(srcDir, dstDir, name, st, depth);
  }

  // Brings the entry name of dstDir (status dt) level with the one of srcDir (status st); changed is
  // set when the entry was removed or made anew.
  error syncEntry(int srcDir, int dstDir, const char* name, const struct stat& st, const struct stat& dt, size_t depth,
                  bool& changed) {
    const mode_t kind = st.st_mode & S_IFMT;
    if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) {
      changed = true;  // not copied: not kept either
      return removeTreeAt(dstDir, name, cp.dstPath);
    }
    if (kind != (dt.st_mode & S_IFMT)) {
      changed = true;
      return replace(srcDir, dstDir, name, st, depth);
    }
    if (kind == S_IFDIR) {
      uniqueFd in(openat(srcDir, name, treeDirFlags));
      if (!in) return pathError("open", cp.srcPath, errno);
      uniqueFd out(openat(dstDir, name, treeDirFlags));
      if (!out) return pathError("open", cp.dstPath, errno);
      return syncDir(in.release(), out.release(), st, dt, depth + 1);
    }
    if (kind == S_IFLNK) {
      std::string want, have;
      if (error err = readLinkAt(srcDir, name, cp.srcPath, want)) return err;
      if (error err = readLinkAt(dstDir, name, cp.dstPath, have)) return err;
      if (want != have) {
        changed = true;
        return replace(srcDir, dstDir, name, st, depth);
      }
      if (sameTime(st.st_mtim, dt.st_mtim)) return {};
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (utimensat(dstDir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return pathError("utimes", cp.dstPath, errno);
      return {};
    }
    return syncFile(srcDir, name, dstDir, name, st, dt, changed);
  }

  // Brings the regular file dstName of dstDir (status dt) level with the regular file srcName of
  // srcDir (status st).
  error syncFile(int srcDir, const char* srcName, int dstDir, const char* dstName, const struct stat& st,
                 const struct stat& dt, bool& changed) {
    uniqueFd out;
    bool same = false;
    // A file with other names as well is never changed in place: those would change with it.
    if (dt.st_nlink == 1 && st.st_size == dt.st_size)
      if (error err = sameContent(srcDir, srcName, dstDir, dstName, st.st_size, out, same)) return err;
    if (!same) {
      changed = true;
      out.reset();
      if (error err = removeTreeAt(dstDir, dstName, cp.dstPath)) return err;
      const int in = cp.openRead(srcDir, srcName);
      if (in < 0) return pathError("open", cp.srcPath, errno);
      return cp.copyFile(in, dstDir, dstName, st);
    }
    const mode_t mode = keptMode(st.st_mode);
    if ((dt.st_mode & 07777) != mode && fchmod(out.get(), mode) != 0) return pathError("chmod", cp.dstPath, errno);
    if (!sameTime(st.st_mtim, dt.st_mtim)) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (futimens(out.get(), times) != 0) return pathError("utimes", cp.dstPath, errno);
    }
    return {};
  }

  // Brings the open directory dstFd (status dt) level with the open directory srcFd (status st);
  // both descriptors are owned here.
  error syncDir(int srcFd, int dstFd, const struct stat& st, const struct stat& dt, size_t depth) {
    uniqueFd out(dstFd);
    DIR* sd = fdopendir(srcFd);
    if (sd == nullptr) {
      const int e = errno;
      close(srcFd);
      return pathError("open", cp.srcPath, e);
    }
    struct dirCloser {
      DIR* d;
      ~dirCloser() {
        if (d) closedir(d);
      }
    } srcCloser{sd}, dstCloser{nullptr};
    // A directory of a kept tree without owner access (a read-only module cache) opens up while it is
    // worked on; it gets src's mode at the end.
    if ((dt.st_mode & 0700) != 0700 && fchmod(out.get(), (dt.st_mode & 07777) | 0700) != 0)
      return pathError("chmod", cp.dstPath, errno);
    const int listFd = dup(out.get());
    if (listFd < 0) return pathError("open", cp.dstPath, errno);
    DIR* dd = fdopendir(listFd);
    if (dd == nullptr) {
      const int e = errno;
      close(listFd);
      return pathError("open", cp.dstPath, e);
    }
    dstCloser.d = dd;
    dirListing& have = cp.listing(depth);
    dirListing& there = dstListing(depth);
    if (const int e = readSortedDir(sd, have); e != 0) return pathError("readdirent", cp.srcPath, e);
    if (const int e = readSortedDir(dd, there); e != 0) return pathError("readdirent", cp.dstPath, e);
    const int sfd = dirfd(sd);
    const size_t srcLen = cp.srcPath.size(), dstLen = cp.dstPath.size();
    bool changed = false;
    size_t i = 0, k = 0;
    while (i < have.names.size() || k < there.names.size()) {
      const int order = i == have.names.size() ? 1 : k == there.names.size() ? -1 : have.at(i).compare(there.at(k));
      const std::string_view name = order > 0 ? there.at(k) : have.at(i);
      appendPathElement(cp.srcPath, name);
      appendPathElement(cp.dstPath, name);
      struct stat est, dst;
      if (order <= 0 && fstatat(sfd, name.data(), &est, AT_SYMLINK_NOFOLLOW) != 0)
        return pathError("lstat", cp.srcPath, errno);
      if (order >= 0 && fstatat(out.get(), name.data(), &dst, AT_SYMLINK_NOFOLLOW) != 0)
        return pathError("lstat", cp.dstPath, errno);
      error err;
      if (order > 0) {
        changed = true;
        err = removeTreeAt(out.get(), name.data(), cp.dstPath);
      } else if (order < 0) {
        changed = true;
        err = cp.copyEntry(sfd, out.get(), name.data(), est, depth);
      } else {
        err = syncEntry(sfd, out.get(), name.data(), est, dst, depth, changed);
      }
      if (err) return err;
      cp.srcPath.resize(srcLen);
      cp.dstPath.resize(dstLen);
      if (order <= 0) ++i;
      if (order >= 0) ++k;
    }
    if (fchmod(out.get(), keptMode(st.st_mode)) != 0) return pathError("chmod", cp.dstPath, errno);
    if (changed || !sameTime(st.st_mtim, dt.st_mtim)) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (futimens(out.get(), times) != 0) return pathError("utimes", cp.dstPath, errno);
    }
    return {};
  }
};

}  // namespace

bool movableTree(const std::string& path) {
  const uid_t uid = geteuid();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !keepable(st, uid)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  const int fd = open(path.c_str(), treeDirFlags);
  if (fd < 0) return false;
  std::vector<std::unique_ptr<dirListing>> levels;
  return keepableBelow(fd, uid, 0, levels);
}

error moveTree(const std::string& srcIn, const std::string& dstIn, const std::string& dstRoot) {
  const std::string src = cleanPath(pathStyle::posix, srcIn);
  const std::string dst = cleanPath(pathStyle::posix, dstIn);
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return pathError("lstat", src, errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return makeError("move " + src + ": not a regular file or directory");
  uniqueFd from;
  std::string fromName;
  if (error err = openParent(src, from, fromName)) return err;
  int toFd = -1;
  std::string toName;
  if (error err = openParentBelow(dst, dstRoot, toFd, toName)) return err;
  uniqueFd to(toFd);
  auto rename = [&] {
    if (renameat2(from.get(), fromName.c_str(), to.get(), toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: dst is looked for first.
    struct stat there;
    if (fstatat(to.get(), toName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(from.get(), fromName.c_str(), to.get(), toName.c_str()) == 0 ? 0 : errno;
  };
  int e = rename();
  if (e == EACCES && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && st.st_uid == geteuid()) {
    // A directory that moves to another parent is written to (its ".."): one without owner write
    // (a read-only module cache) gets it for the rename and loses it again after.
    uniqueFd dir(openat(from.get(), fromName.c_str(), treeDirFlags));
    if (dir && fchmod(dir.get(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      e = rename();
      (void)fchmod(dir.get(), st.st_mode & 07777);
    }
  }
  if (e != 0) return pathError("rename", src, e);
  return {};
}

error exchangeTrees(const std::string& aIn, const std::string& bIn, const std::string& root) {
  const std::string a = cleanPath(pathStyle::posix, aIn);
  const std::string b = cleanPath(pathStyle::posix, bIn);
  int fd = -1;
  std::string aName, bName;
  if (error err = openParentBelow(a, root, fd, aName)) return err;
  uniqueFd aDir(fd);
  if (error err = openParentBelow(b, root, fd, bName)) return err;
  uniqueFd bDir(fd);
  if (renameat2(aDir.get(), aName.c_str(), bDir.get(), bName.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return pathError("rename", a, errno);
  // Without the exchanging rename: a steps aside under a name no cache path can take.
  const std::string aside = aName + "~swap";
  struct stat there;
  if (fstatat(aDir.get(), aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (error err = removeTreeAt(aDir.get(), aside.c_str(), a + "~swap")) return err;
  }
  if (renameat(aDir.get(), aName.c_str(), aDir.get(), aside.c_str()) != 0) return pathError("rename", a, errno);
  if (renameat(bDir.get(), bName.c_str(), aDir.get(), aName.c_str()) != 0) {
    const int e = errno;
    (void)renameat(aDir.get(), aside.c_str(), aDir.get(), aName.c_str());
    return pathError("rename", b, e);
  }
  if (renameat(aDir.get(), aside.c_str(), bDir.get(), bName.c_str()) != 0) {
    const int e = errno;
    (void)renameat(aDir.get(), aName.c_str(), bDir.get(), bName.c_str());
    (void)renameat(aDir.get(), aside.c_str(), aDir.get(), aName.c_str());
    return pathError("rename", a, e);
  }
  return {};
}

error removeBelow(const std::string& pathIn, const std::string& root) {
  const std::string path = cleanPath(pathStyle::posix, pathIn);
  int fd = -1;
  std::string last;
  if (error err = openParentBelow(path, root, fd, last)) return err;
  uniqueFd parent(fd);
  return removeTreeAt(parent.get(), last.c_str(), path);
}

error syncTree(const std::string& srcIn, const std::string& dstIn, const std::string&) {
  syncer s;
  s.cp.srcPath = cleanPath(pathStyle::posix, srcIn);
  s.cp.dstPath = cleanPath(pathStyle::posix, dstIn);
  struct stat st, dt;
  if (lstat(s.cp.srcPath.c_str(), &st) != 0) return pathError("lstat", s.cp.srcPath, errno);
  if (lstat(s.cp.dstPath.c_str(), &dt) != 0) return pathError("lstat", s.cp.dstPath, errno);
  const mode_t kind = st.st_mode & S_IFMT;
  if ((kind != S_IFDIR && kind != S_IFREG) || kind != (dt.st_mode & S_IFMT))
    return makeError("sync " + s.cp.dstPath + ": not of the kind of " + s.cp.srcPath);
  if (kind == S_IFDIR) {
    const int in = open(s.cp.srcPath.c_str(), treeDirFlags);
    if (in < 0) return pathError("open", s.cp.srcPath, errno);
    const int out = open(s.cp.dstPath.c_str(), treeDirFlags);
    if (out < 0) {
      const int e = errno;
      close(in);
      return pathError("open", s.cp.dstPath, e);
    }
    return s.syncDir(in, out, st, dt, 0);
  }
  uniqueFd srcDir, dstDir;
  std::string srcName, dstName;
  if (error err = openParent(s.cp.srcPath, srcDir, srcName)) return err;
  if (error err = openParent(s.cp.dstPath, dstDir, dstName)) return err;
  bool changed = false;
  return s.syncFile(srcDir.get(), srcName.c_str(), dstDir.get(), dstName.c_str(), st, dt, changed);
}

}  // namespace fx
