// The agent log's host calls on POSIX hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/service/agentlog_internal.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

// Implements the agent log's host calls with plain descriptors: local time, writes to standard
// error, the journal check and the append-only log file. Both write loops carry on after a short
// write and retry when a signal interrupts them, but standard error drops other failures while the
// file reports them to its caller.
std::tm localTimeOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void writeStandardError(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t k = ::write(2, text.data() + done, text.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(k);
  }
}

bool standardErrorIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // The trailing %c catches leftovers: "8:1234" converts two fields and passes, "8:1234x" converts
  // three and is refused.
  if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

error openForAppend(const std::string& path, appendHandle& out, std::int64_t& size) {
  // O_APPEND puts each write at the file's current end, so appendAll needs no seek.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return pathError("stat", path, e);
  }
  out.v = fd;
  size = st.st_size;
  return noError();
}

bool appendAll(appendHandle& h, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t k = ::write(static_cast<int>(h.v), text.data() + done, text.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(k);
  }
  return true;
}

void closeAppend(appendHandle& h) {
  if (h.open()) ::close(static_cast<int>(h.v));
  // Marks the handle closed, so a second call does nothing.
  h.v = -1;
}

error replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from, errno);
  return noError();
}

}  // namespace fx
