// The tree copy on POSIX: both trees are walked through directory descriptors (openat and friends,
// never following links). A file body is cloned where the file system shares extents (FICLONE), else
// copied by the kernel (copy_file_range), else read and written through one buffer.
#include "platform/files/copy_tree_posix_internal.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/copy_tree.h"
#include "platform/files/fd_posix_internal.h"
#include "platform/files/files.h"
#include "platform/text/os_error_posix_internal.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

constexpr size_t bufSize = 128 * 1024;

// The process's file mode creation mask, read without changing it (umask(2) would, for every thread).
bool readUmask(mode_t& out) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned m = 0;
    if (std::sscanf(line, "Umask: %o", &m) == 1) {
      out = static_cast<mode_t>(m);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

bool cloneRefused(int e) {
  return e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == EINVAL || e == EBADF || e == EPERM || e == ENOSYS;
}

}  // namespace

treeCopier::treeCopier() { umaskKnown = readUmask(umaskBits); }

dirListing& treeCopier::listing(size_t depth) {
  while (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
  return *levels[depth];
}

int treeCopier::openRead(int dir, const char* name) {
  if (noAtime) {
    const int fd = openat(dir, name, treeReadFlags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    noAtime = false;
  }
  return openat(dir, name, treeReadFlags);
}

error treeCopier::copyBytes(int in, int out) {
  if (tryClone) {
    if (ioctl(out, FICLONE, in) == 0) return {};
    if (!cloneRefused(errno)) return pathError("clone", srcPath, errno);
    tryClone = false;  // the offsets are unchanged
  }
  while (kernelCopy) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ||
        errno == EBADF) {
      kernelCopy = false;  // these two file systems need the plain way; offsets carry over
      break;
    }
    return pathError("copy", srcPath, errno);
  }
  if (!buf) buf = std::make_unique<char[]>(bufSize);
  for (;;) {
    const ssize_t n = read(in, buf.get(), bufSize);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", srcPath, errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return pathError("write", dstPath, errno);
      }
      done += w;
    }
  }
}

error treeCopier::fillFile(int in, int out, const struct stat& st, bool fresh) {
  if (st.st_size > 0)
    if (error err = copyBytes(in, out)) return err;
  const mode_t mode = keptMode(st.st_mode);
  // A file just created got its mode less the creation mask; set it where the mask took bits away.
  if ((!fresh || !umaskKnown || (mode & umaskBits) != 0) && fchmod(out, mode) != 0)
    return pathError("chmod", dstPath, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(out, times) != 0) return pathError("utimes", dstPath, errno);
  return {};
}

error treeCopier::copyFile(int in, int dstDir, const char* name, const struct stat& st) {
  uniqueFd src(in);
  bool fresh = true;
  uniqueFd out(openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keptMode(st.st_mode)));
  if (!out && errno == EEXIST) {
    // Onto what the destination holds: a regular file is overwritten; a link is refused (ELOOP).
    fresh = false;
    out.reset(openat(dstDir, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  if (!out) return pathError("open", dstPath, errno);
  if (!fresh) {
    struct stat ost;
    if (fstat(out.get(), &ost) != 0) return pathError("open", dstPath, errno);
    if (!S_ISREG(ost.st_mode)) return pathError("open", dstPath, EEXIST);
  }
  return fillFile(src.get(), out.get(), st, fresh);
}

error readLinkAt(int dir, const char* name, const std::string& path, std::string& out) {
  size_t size = 256;
  for (;;) {
    out.resize(size);
    const ssize_t n = readlinkat(dir, name, out.data(), size);
    if (n < 0) return pathError("readlink", path, errno);
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      return {};
    }
    size *= 4;
  }
}

error treeCopier::copyLink(int srcDir, int dstDir, const char* name, const struct stat& st) {
  std::string target;
  if (error err = readLinkAt(srcDir, name, srcPath, target)) return err;
  if (symlinkat(target.c_str(), dstDir, name) != 0) {
    if (errno != EEXIST) return pathError("symlink", dstPath, errno);
    // A link or a file in the destination gives way; a directory stays and ends the copy.
    struct stat there;
    if (fstatat(dstDir, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return pathError("lstat", dstPath, errno);
    if (S_ISDIR(there.st_mode)) return pathError("symlink", dstPath, EISDIR);
    if (unlinkat(dstDir, name, 0) != 0) return pathError("unlinkat", dstPath, errno);
    if (symlinkat(target.c_str(), dstDir, name) != 0) return pathError("symlink", dstPath, errno);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(dstDir, name, times, AT_SYMLINK_NOFOLLOW) != 0) return pathError("utimes", dstPath, errno);
  return {};
}

error treeCopier::copyDir(int srcFd, int dstFd, const struct stat& st, size_t depth) {
  uniqueFd dstDir(dstFd);
  DIR* d = fdopendir(srcFd);
  if (d == nullptr) {
    const int e = errno;
    close(srcFd);
    return pathError("open", srcPath, e);
  }
  struct dirCloser {
    DIR* d;
    ~dirCloser() { closedir(d); }
  } closer{d};
  dirListing& list = listing(depth);
  if (const int e = readSortedDir(d, list); e != 0) return pathError("readdirent", srcPath, e);
  const int sfd = dirfd(d);
  const size_t srcLen = srcPath.size(), dstLen = dstPath.size();
  for (size_t i = 0; i < list.names.size(); ++i) {
    const std::string_view name = list.at(i);
    appendPathElement(srcPath, name);
    appendPathElement(dstPath, name);
    struct stat est;
    if (fstatat(sfd, name.data(), &est, AT_SYMLINK_NOFOLLOW) != 0) return pathError("lstat", srcPath, errno);
    if (error err = copyEntry(sfd, dstDir.get(), name.data(), est, depth)) return err;
    srcPath.resize(srcLen);
    dstPath.resize(dstLen);
  }
  // Last, so that what was made inside does not change them again.
  if (fchmod(dstDir.get(), keptMode(st.st_mode)) != 0) return pathError("chmod", dstPath, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(dstDir.get(), times) != 0) return pathError("utimes", dstPath, errno);
  return {};
}

error treeCopier::copyEntry(int srcDir, int dstDir, const char* name, const struct stat& st, size_t depth) {
  if (S_ISDIR(st.st_mode)) {
    // Made owner-only and writable, so that it can be filled; its own mode comes at the end.
    if (mkdirat(dstDir, name, 0700) != 0 && errno != EEXIST) return pathError("mkdir", dstPath, errno);
    uniqueFd out(openat(dstDir, name, treeDirFlags));
    if (!out) return pathError("mkdir", dstPath, errno == ELOOP ? ENOTDIR : errno);
    const int in = openat(srcDir, name, treeDirFlags);
    if (in < 0) return pathError("open", srcPath, errno);
    return copyDir(in, out.release(), st, depth + 1);
  }
  if (S_ISREG(st.st_mode)) {
    const int in = openRead(srcDir, name);
    if (in < 0) return pathError("open", srcPath, errno);
    return copyFile(in, dstDir, name, st);
  }
  if (S_ISLNK(st.st_mode)) return copyLink(srcDir, dstDir, name, st);
  return {};  // FIFOs, sockets, devices
}

namespace {

// Splits a cleaned absolute or relative path into its parent and last element.
void splitLast(const std::string& p, std::string& parent, std::string& last) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    last = p;
  } else {
    parent = slash == 0 ? "/" : p.substr(0, slash);
    last = p.substr(slash + 1);
  }
}

// Creates the directory name in the open directory dir (0755) unless it is there, and opens it without
// following a link: a link in its place fails as not a directory.
error makeDirAt(int dir, const char* name, const std::string& path, int& fd) {
  if (mkdirat(dir, name, 0755) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  fd = openat(dir, name, treeDirFlags);
  if (fd < 0) return pathError("mkdir", path, errno == ELOOP ? ENOTDIR : errno);
  return {};
}

// The link at the top of a copy: followed to a regular file inside the fence, else refused (why).
enum class linkUse { file, passOver };
linkUse openTopLink(linkFence& contain, const std::string& path, int& fd, std::string& why) {
  fd = -1;
  const linkCheck where = checkLink(contain, path, "open", why);
  // A dangling link fails like any file that cannot be opened.
  if (where != linkCheck::inside) return where == linkCheck::outside ? linkUse::passOver : linkUse::file;
  fd = open(contain.target.c_str(), treeReadFlags);
  if (fd < 0) {
    why = "open " + path + ": " + errnoText(errno);
    return linkUse::file;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    why = S_ISDIR(st.st_mode) ? "link to a directory not followed" : "link target not a regular file";
    return linkUse::passOver;
  }
  return linkUse::file;
}

}  // namespace

error openParentBelow(const std::string& path, const std::string& root, int& fd, std::string& last) {
  std::string parent;
  splitLast(path, parent, last);
  if (!root.empty()) {
    const std::string cleanRoot = cleanPath(pathStyle::posix, root);
    std::string prefix = cleanRoot;
    if (prefix.back() != '/') prefix.push_back('/');
    if (!path.starts_with(prefix) || last.empty() || last == "..")
      return makeError("copy to " + path + ": not inside " + root);
    // The root's own parents are the agent's and are created as the host resolves them.
    if (error err = makeDirs(cleanRoot, 0755)) return err;
    uniqueFd cur(open(cleanRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return pathError("open", cleanRoot, errno);
    std::string at = cleanRoot;
    std::string elem;
    const std::string rest = parent.size() > cleanRoot.size() ? parent.substr(prefix.size()) : std::string();
    for (size_t i = 0; i < rest.size();) {
      size_t j = rest.find('/', i);
      if (j == std::string::npos) j = rest.size();
      elem.assign(rest, i, j - i);
      i = j + 1;
      appendPathElement(at, elem);
      int next = -1;
      if (error err = makeDirAt(cur.get(), elem.c_str(), at, next)) return err;
      cur.reset(next);
    }
    fd = cur.release();
    return {};
  }
  if (error err = makeDirs(parent, 0755)) return err;
  fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", parent, errno);
  return {};
}

error copyTree(const std::string& src, const std::string& dst, const std::string& containRoot,
               const std::string& dstRoot) {
  treeCopier c;
  linkFence contain;
  contain.root = containRoot.empty() ? src : containRoot;
  c.srcPath = cleanPath(pathStyle::posix, src);
  c.dstPath = cleanPath(pathStyle::posix, dst);

  struct stat st;
  if (lstat(c.srcPath.c_str(), &st) != 0) return pathError("lstat", c.srcPath, errno);
  int in = -1;
  const bool isDir = S_ISDIR(st.st_mode);
  if (isDir) {
    in = open(c.srcPath.c_str(), treeDirFlags);
    if (in < 0) return pathError("open", c.srcPath, errno);
  } else if (S_ISREG(st.st_mode)) {
    in = open(c.srcPath.c_str(), treeReadFlags);
    if (in < 0) return pathError("open", c.srcPath, errno);
  } else if (S_ISLNK(st.st_mode)) {
    std::string why;
    if (openTopLink(contain, c.srcPath, in, why) == linkUse::passOver)
      return makeError("copy " + c.srcPath + ": " + why);
    if (in < 0) return makeError(why);
    if (fstat(in, &st) != 0) {
      const int e = errno;
      close(in);
      return pathError("stat", c.srcPath, e);
    }
  } else {
    return makeError("copy " + c.srcPath + ": not a regular file or directory");
  }
  uniqueFd source(in);

  int parentFd = -1;
  std::string last;
  if (error err = openParentBelow(c.dstPath, dstRoot, parentFd, last)) return err;
  uniqueFd parent(parentFd);
  if (!isDir) return c.copyFile(source.release(), parent.get(), last.c_str(), st);
  if (mkdirat(parent.get(), last.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", c.dstPath, errno);
  uniqueFd out(openat(parent.get(), last.c_str(), treeDirFlags));
  if (!out) return pathError("mkdir", c.dstPath, errno == ELOOP ? ENOTDIR : errno);
  return c.copyDir(source.release(), out.release(), st, 0);
}

}  // namespace fx
