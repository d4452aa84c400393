// File-system helpers on POSIX hosts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files/dirlist_posix_internal.h"
#include "platform/files/fd_posix_internal.h"
#include "platform/files/files.h"
#include "platform/runtime/env.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

// Wraps POSIX calls for reading, writing, creating, removing and querying files, and reports a
// failed call as an error naming the operation and the path. Removal has the longest path:
// removeTree and removeTreeAt both enter removeAt, which unlinks an entry or, for a directory,
// opens it with openDirNoFollow, lists it with listNames and calls itself for each child relative
// to the open descriptor. The functions share only errno, so it has to be read or saved before
// another call can change it.
error readFile(const std::string& path, std::string& out) {
  out.clear();
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  struct stat st;
  // The size is only a hint for reserve: the loop reads until read returns 0, so a file that grows
  // or reports size 0 still comes in whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return pathError("read", path, errno);
    }
    if (k == 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return noError();
}

error writeFile(const std::string& path, const std::string& data, unsigned mode) {
  // A link in the last place is refused rather than followed: key and token files are written here.
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (!fd) return pathError("open", path, errno);
  // The mode also applies to a file that existed, and is set before any data goes in.
  if (::fchmod(fd.get(), mode & 07777) != 0) return pathError("chmod", path, errno);
  size_t done = 0;
  // A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4
  // with 6 left.
  while (done < data.size()) {
    ssize_t k = ::write(fd.get(), data.data() + done, data.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    done += static_cast<size_t>(k);
  }
  // release comes first so that the destructor does not close the descriptor again. The result
  // counts because some file systems report a failed write only on close.
  if (::close(fd.release()) != 0) return pathError("close", path, errno);
  return noError();
}

error makeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return noError();
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Finds the parent without doubled or trailing separators: "/a//b/" gives end 5, slash 3 and
  // pend 2, so "/a" is made first.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    if (error e = makeDirs(path.substr(0, pend), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    // Another process may have made the directory since the first stat, which counts as success.
    // The errno of mkdir is saved because stat can overwrite it.
    int e = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return noError();
    return pathError("mkdir", path, e);
  }
  return noError();
}

namespace {

bool listNames(int dirFd, std::vector<std::string>& names, int& err) {
  names.clear();
  // closedir will close the duplicate, leaving the caller's dirFd open. Both share one read
  // position, so without the rewind a later listing of the same directory would start at its end.
  uniqueFd fd(::dup(dirFd));
  if (!fd) {
    err = errno;
    return false;
  }
  DIR* d = ::fdopendir(fd.get());
  if (!d) {
    err = errno;
    return false;
  }
  fd.release();  // the listing owns it now
  ::rewinddir(d);
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
  }
  err = errno;
  ::closedir(d);
  return err == 0;
}

// Opens name below dirFd as a directory, never through a link. A directory of ours without read or
// search permission first gets them, through a descriptor that cannot stand for a link.
int openDirNoFollow(int dirFd, const char* name) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  uniqueFd pfd(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pfd) {
    errno = EACCES;
    return -1;
  }
  // fchmod refuses an O_PATH descriptor, so chmod goes through its /proc entry, which leads to the
  // very directory opened even if name has been replaced meanwhile.
  std::string proc = "/proc/self/fd/" + std::to_string(pfd.get());
  int rc = ::chmod(proc.c_str(), 0700);
  pfd.reset();
  if (rc != 0) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

error removeAt(int dirFd, const char* name, const std::string& full) {
  if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return noError();
  int unlinkErr = errno;
  uniqueFd fd(openDirNoFollow(dirFd, name));
  if (!fd) {
    if (errno == ENOENT) return noError();
    // The entry is no directory, so the first unlink's error is the real cause.
    if (errno == ENOTDIR || errno == ELOOP) return pathError("unlinkat", full, unlinkErr);
    return pathError("open", full, errno);
  }
  struct stat st;
  // Listing and emptying a directory takes all three owner bits: 0555 becomes 0755.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd.get(), (st.st_mode & 07777) | 0700);

  error first;
  std::vector<std::string> names;
  for (int round = 0; round < 3; ++round) {
    int lerr = 0;
    if (!listNames(fd.get(), names, lerr)) {
      if (!first) first = pathError("readdirent", full, lerr);
    }
    for (const auto& n : names) {
      error e = removeAt(fd.get(), n.c_str(), full + "/" + n);
      // Only the first error is kept, and the siblings are still removed.
      if (e && !first) first = e;
    }
    // Once the directory is gone, earlier errors below it no longer matter.
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return noError();
    int e = errno;
    if ((e != ENOTEMPTY && e != EEXIST) || first) {
      if (!first) first = pathError("unlinkat", full, e);
      break;
    }
    // Entries appeared while the directory was emptied: go again.
  }
  if (!first) first = pathError("unlinkat", full, ENOTEMPTY);
  return first;
}

void fillStatus(const struct stat& st, fileStatus& out) {
  out.kind = kindOfMode(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.mode = static_cast<unsigned>(st.st_mode & 0777);
}

}  // namespace

error removeTreeAt(int dirFd, const char* name, const std::string& path) { return removeAt(dirFd, name, path); }

error removeTree(const std::string& pathIn) {
  if (pathIn.empty()) return noError();
  // Trailing separators would make the last element resolve through a link.
  std::string path = pathIn;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string_view base = path;
  if (size_t s = base.rfind('/'); s != std::string_view::npos) base.remove_prefix(s + 1);
  // "a/b/.." is refused because its last element names a directory other than the one written.
  if (path == "/" || base == "." || base == "..") return pathError("unlinkat", pathIn, EINVAL);
  return removeAt(AT_FDCWD, path.c_str(), path);
}

error statPath(const std::string& path, fileStatus& out) {
  out = {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  fillStatus(st, out);
  return noError();
}

error lstatPath(const std::string& path, fileStatus& out) {
  out = {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  fillStatus(st, out);
  return noError();
}

// Links are followed: a dangling link does not count as an existing path.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

error resolvePath(const std::string& path, std::string& out, std::string_view op) {
  if (!realPath(path, out)) return pathError(op, path, errno);
  return noError();
}

error makeTempDir(const std::string& prefix, std::string& out) {
  if (prefix.find('/') != std::string::npos)
    return makeError("mkdtemp " + prefix + ": pattern contains path separator");
  auto tmp = getEnv("TMPDIR");
  std::string base = tmp && !tmp->empty() ? *tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A base of "/" adds nothing, which avoids a leading "//". mkdtemp replaces the six X in place.
  std::string templ = (base == "/" ? "" : base) + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(templ.data())) return pathError("mkdtemp", templ, errno);
  out = templ;
  return noError();
}

error freeDiskBytes(const std::string& path, std::uint64_t& out) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return pathError("statvfs", path, errno);
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes. The cast widens before multiplying.
  out = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return noError();
}

std::optional<std::string> agentOwnerIds() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return std::nullopt;
  return std::to_string(uid) + ":" + std::to_string(::getegid());
}

bool resolvedInside(std::string_view rootReal, std::string_view pathReal) {
  if (rootReal.empty()) return false;
  if (pathReal.substr(0, rootReal.size()) != rootReal) return false;
  if (pathReal.size() == rootReal.size()) return true;
  // The prefix must end at a separator: "/a/b" holds "/a/b/c" but not "/a/bc".
  return rootReal.back() == '/' || pathReal[rootReal.size()] == '/';
}

}  // namespace fx
