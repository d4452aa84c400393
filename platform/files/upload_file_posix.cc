#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files/dirlist_posix_internal.h"
#include "platform/files/fd_posix_internal.h"
#include "platform/files/files.h"
#include "platform/files/upload_file.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

namespace {

// Where the open descriptor really leads, when the host can tell (Linux: /proc/self/fd).
bool openedPath(int fd, std::string& out) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

error listDirNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return pathError("open", dir, errno);
  dirListing list;
  (void)readSortedDir(d, list);  // a failed read keeps the names read before it
  closedir(d);
  for (size_t i = 0; i < list.names.size(); ++i) names.emplace_back(list.at(i));
  return noError();
}

error openRegularForUpload(const std::string& real, const std::string& path, artifactFile& out, std::string& opened) {
  // O_NONBLOCK keeps a named pipe from holding the open; only regular files go further.
  uniqueFd fd(open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return pathError("open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return makeError("open " + path + ": not a regular file");
  if (!openedPath(fd.get(), opened)) opened.clear();
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  out.size = static_cast<int64_t>(st.st_size);
  out.left = out.size;
  out.handle = fd.release();
  return noError();
}

long long readArtifact(artifactFile& f, char* buf, size_t n) {
  if (f.left <= 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), f.left));
  for (;;) {
    ssize_t r = ::read(static_cast<int>(f.handle), buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;  // a failed read, or the file shrank below its declared length
    f.left -= r;
    return r;
  }
}

bool rewindArtifact(artifactFile& f) {
  if (f.handle < 0 || lseek(static_cast<int>(f.handle), 0, SEEK_SET) != 0) return false;
  f.left = f.size;
  return true;
}

void closeArtifact(artifactFile& f) {
  if (f.handle >= 0) ::close(static_cast<int>(f.handle));
  f.handle = -1;
}

}  // namespace fx
