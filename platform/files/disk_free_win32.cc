/*
 * Answers the free-space query through GetDiskFreeSpaceExW.
 */
#include <windows.h>

#include "platform/files/disk_free.h"
#include "platform/files/win32_files_internal.h"

namespace fx {

error freeDiskBytes(const std::string& path, std::uint64_t& out) {
  ULARGE_INTEGER avail{};
  // The first output is what the calling user may use, so a quota lowers it.
  if (!::GetDiskFreeSpaceExW(longPath(path).c_str(), &avail, nullptr, nullptr))
    return winPathError("GetDiskFreeSpaceEx", path, ::GetLastError());
  out = avail.QuadPart;
  return noError();
}

}  // namespace fx
