// The agent's state files on POSIX hosts.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files/fd_posix_internal.h"
#include "platform/files/private_files.h"
#include "platform/runtime/locks.h"
#include "platform/text/os_error_posix_internal.h"
#include "platform/text/paths.h"
#include "platform/text/quoting.h"

namespace fx {

namespace {

error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked: of 10 bytes, if 4 go out, the next round starts at
    // offset 4 with 6 left. Empty data never gets here.
    ssize_t k = ::write(fd, data.data() + done, data.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    done += static_cast<size_t>(k);
  }
  return noError();
}

// The folder of path, for the fsync that makes a rename in it last.
std::string folderOf(const std::string& path) {
  std::string dir = dirName(pathStyle::posix, path);
  // A path without a folder part lies in the current directory, which open needs spelled out.
  return dir.empty() ? std::string(".") : dir;
}

std::string octal(unsigned mode) {
  char buf[8];
  // The mask drops the file type bits of st_mode: 0100644 becomes "0644".
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

std::string userName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null; the number then
  // stands in, which chown takes as well.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

mutex heldMu;
// Allocated once and never deleted, so no destructor runs on it at exit.
std::vector<int>& heldLocks() FX_REQUIRES(heldMu) {
  static auto* held = new std::vector<int>;
  return *held;
}

}  // namespace

error lockForLife(const std::string& path, bool& busy) {
  busy = false;
  // Close-on-exec: a child that lived on after the agent would otherwise hold the lock for it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pathError("open", path, errno);
  for (;;) {
    // LOCK_NB fails at once instead of waiting. The lock belongs to this open of the file, so a
    // second call for the same path in this process also ends as busy.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // Saved first, since close may change errno.
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) busy = true;
    return pathError("lock", path, e);
  }
  // Held until the process ends: the descriptor is kept, never closed.
  lockGuard lk(heldMu);
  heldLocks().push_back(fd);
  return noError();
}

void releaseLocks() {
  lockGuard lk(heldMu);
  for (int fd : heldLocks()) ::close(fd);
  // Forgets the closed numbers, so a second call can't close descriptors that have since been
  // reused.
  heldLocks().clear();
}

error replaceFileWhole(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  // What a stop halfway left there goes first; a link there is removed, not followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return pathError("remove", tmp, errno);
  uniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return pathError("open", tmp, errno);
  // The argument is built before the body runs, so its errno is that of the failed call, not of
  // the cleanup.
  auto fail = [&](error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  // The umask can take bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(pathError("chmod", tmp, errno));
  if (error e = writeAll(fd.get(), data, tmp)) return fail(e);
  // The data must reach the disk before the rename, or a crash could leave path naming a file
  // without its full contents.
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", tmp, errno));
  // release gives up the descriptor first, so that fail's reset doesn't close it a second time.
  if (::close(fd.release()) != 0) return fail(pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(pathError("rename", path, errno));
  // The rename itself lasts once the folder is on disk.
  const std::string dir = folderOf(path);
  uniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on path already holds the new data and tmp is gone, so errors return without fail.
  if (!d) return pathError("open", dir, errno);
  // EINVAL comes from file systems that can't sync a directory, and is let pass.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return pathError("sync", dir, errno);
  return noError();
}

error removeEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return pathError("rmdir", path, errno);
  return noError();
}

bool pathMissing(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a dangling link counts as present.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

error accessOf(const std::string& path, pathAccess& out) {
  // On failure out keeps its defaults, ownedByUser true among them, so callers must look at the
  // error first.
  out = {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  out.ownedByUser = st.st_uid == ::geteuid();
  if (!out.ownedByUser) out.owner = "uid " + std::to_string(st.st_uid);
  // Group bits count as others: 0640 sets othersMayRead but not othersMayWrite.
  out.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  out.othersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  out.mode = octal(st.st_mode);
  return noError();
}

error restrictToOwner(const std::string& path, bool directory) {
  if (::chmod(path.c_str(), directory ? 0700 : 0600) != 0) return pathError("chmod", path, errno);
  return noError();
}

std::string ownerOnlyFix(const std::string& path, bool directory) {
  return std::string(directory ? "chmod 700 " : "chmod 600 ") + posixShellQuote(path);
}

std::string takeOwnershipFix(const std::string& path) {
  return "chown " + posixShellQuote(userName()) + " " + posixShellQuote(path);
}

}  // namespace fx
