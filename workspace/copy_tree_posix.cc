// The tree copy on POSIX: both trees are walked through directory descriptors (openat and friends,
// never following links), file bodies move with copy_file_range, or read/write through one buffer
// where the kernel cannot copy between the two files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/dirlist_posix.h"
#include "platform/fd_posix.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "workspace/cache_paths.h"

namespace fx {
namespace {

constexpr int readFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int createFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

// Creates the directory name in the open directory dir (0755) unless it is there, and opens it without
// following a link: a link in its place fails as not a directory.
error makeDirAt(int dir, const char* name, const std::string& path, int& fd) {
  if (mkdirat(dir, name, 0755) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  fd = openat(dir, name, dirFlags);
  if (fd < 0) return pathError("mkdir", path, errno == ELOOP ? ENOTDIR : errno);
  return {};
}

struct copier {
  linkFence contain;             // links are followed only to targets inside contain.root
  std::string srcPath, dstPath;  // the current entry, for messages and link resolution
  std::unique_ptr<char[]> buf;
  bool kernelCopy = true;
  std::vector<std::unique_ptr<dirListing>> levels;

  static constexpr size_t bufSize = 128 * 1024;

  // Copies everything from in to out (both at their current offsets).
  error copyBytes(int in, int out) {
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

  // Creates the file name in dstDir and fills it from in (owned here).
  error copyFile(int in, int dstDir, const char* name) {
    uniqueFd src(in);
    uniqueFd out(openat(dstDir, name, createFlags, 0666));
    if (!out) return pathError("open", dstPath, errno);
    return copyBytes(src.get(), out.get());
  }

  enum class linkUse { file, passOver };
  // Opens the target of the link at srcPath for copying when it is a regular file inside the tree.
  linkUse openLink(int& fd, std::string& why) {
    fd = -1;
    const linkCheck where = checkLink(contain, srcPath, "open", why);
    // A dangling link fails like any file that cannot be opened.
    if (where != linkCheck::inside) return where == linkCheck::outside ? linkUse::passOver : linkUse::file;
    fd = open(contain.target.c_str(), readFlags);
    if (fd < 0) {
      why = "open " + srcPath + ": " + errnoText(errno);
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

  // Copies the listing of the open source directory srcDir into the open directory dstDir.
  error copyDir(int srcDirFd, int dstDirFd, size_t depth) {
    uniqueFd dstDir(dstDirFd);
    DIR* d = fdopendir(srcDirFd);
    if (d == nullptr) {
      const int e = errno;
      close(srcDirFd);
      return pathError("open", srcPath, e);
    }
    struct dirCloser {
      DIR* d;
      ~dirCloser() { closedir(d); }
    } closer{d};
    if (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
    dirListing& list = *levels[depth];
    if (const int e = readSortedDir(d, list); e != 0) return pathError("readdirent", srcPath, e);
    const int sfd = dirfd(d);
    const size_t srcLen = srcPath.size(), dstLen = dstPath.size();
    for (size_t i = 0; i < list.names.size(); ++i) {
      const std::string_view name = list.at(i);
      const char* nameZ = name.data();
      appendPathElement(srcPath, name);
      appendPathElement(dstPath, name);
      error err = copyEntry(sfd, dstDir.get(), nameZ, depth);
      if (err) return err;
      srcPath.resize(srcLen);
      dstPath.resize(dstLen);
    }
    return {};
  }

  // One entry below the top: name in the open directories srcDir and dstDir.
  error copyEntry(int srcDir, int dstDir, const char* name, size_t depth) {
    struct stat st;
    if (fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return pathError("lstat", srcPath, errno);
    if (S_ISDIR(st.st_mode)) {
      uniqueFd out;
      if (error err = makeDirAt(dstDir, name, dstPath, out.fd)) return err;
      const int in = openat(srcDir, name, dirFlags);
      if (in < 0) return pathError("open", srcPath, errno);
      return copyDir(in, out.release(), depth + 1);
    }
    if (S_ISREG(st.st_mode)) {
      const int in = openat(srcDir, name, readFlags);
      if (in < 0) return pathError("open", srcPath, errno);
      return copyFile(in, dstDir, name);
    }
    if (S_ISLNK(st.st_mode)) {
      int in = -1;
      std::string why;
      if (openLink(in, why) == linkUse::passOver) return {};
      if (in < 0) return makeError(why);
      return copyFile(in, dstDir, name);
    }
    return {};  // FIFOs, sockets, devices
  }
};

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

// Opens the directory that is to hold dst's last element, creating what is missing (0755). With a
// dstRoot, the elements below it are opened without following links.
error openDstParent(const std::string& dst, const std::string& dstRoot, int& fd, std::string& last) {
  std::string parent;
  splitLast(dst, parent, last);
  if (!dstRoot.empty()) {
    const std::string root = cleanPath(pathStyle::posix, dstRoot);
    std::string prefix = root;
    if (prefix.back() != '/') prefix.push_back('/');
    if (!dst.starts_with(prefix) || last.empty() || last == "..")
      return makeError("copy to " + dst + ": not inside " + dstRoot);
    // The root's own parents are the agent's and are created as the host resolves them.
    if (error err = makeDirs(root, 0755)) return err;
    uniqueFd cur(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return pathError("open", root, errno);
    std::string path = root;
    std::string elem;
    const std::string rest = parent.size() > root.size() ? parent.substr(prefix.size()) : std::string();
    for (size_t i = 0; i < rest.size();) {
      size_t j = rest.find('/', i);
      if (j == std::string::npos) j = rest.size();
      elem.assign(rest, i, j - i);
      i = j + 1;
      appendPathElement(path, elem);
      int next = -1;
      if (error err = makeDirAt(cur.get(), elem.c_str(), path, next)) return err;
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

}  // namespace

error copyTree(const std::string& src, const std::string& dst, const std::string& containRoot,
               const std::string& dstRoot) {
  copier c;
  c.contain.root = containRoot.empty() ? src : containRoot;
  c.srcPath = cleanPath(pathStyle::posix, src);
  c.dstPath = cleanPath(pathStyle::posix, dst);

  struct stat st;
  if (lstat(c.srcPath.c_str(), &st) != 0) return pathError("lstat", c.srcPath, errno);
  int in = -1;
  const bool isDir = S_ISDIR(st.st_mode);
  if (isDir) {
    in = open(c.srcPath.c_str(), dirFlags);
    if (in < 0) return pathError("open", c.srcPath, errno);
  } else if (S_ISREG(st.st_mode)) {
    in = open(c.srcPath.c_str(), readFlags);
    if (in < 0) return pathError("open", c.srcPath, errno);
  } else if (S_ISLNK(st.st_mode)) {
    std::string why;
    if (c.openLink(in, why) == copier::linkUse::passOver) return makeError("copy " + c.srcPath + ": " + why);
    if (in < 0) return makeError(why);
  } else {
    return makeError("copy " + c.srcPath + ": not a regular file or directory");
  }
  uniqueFd source(in);

  int parentFd = -1;
  std::string last;
  if (error err = openDstParent(c.dstPath, dstRoot, parentFd, last)) return err;
  uniqueFd parent(parentFd);
  if (!isDir) return c.copyFile(source.release(), parent.get(), last.c_str());
  int out = -1;
  if (error err = makeDirAt(parent.get(), last.c_str(), c.dstPath, out)) return err;
  return c.copyDir(source.release(), out, 0);
}

}  // namespace fx
