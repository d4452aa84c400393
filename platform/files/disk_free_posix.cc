/*
 * Answers the free-space query through statvfs.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/files/disk_free.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

error freeDiskBytes(const std::string& path, std::uint64_t& out) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return pathError("statvfs", path, errno);
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000.
  out = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return noError();
}

}  // namespace fx
