// The artifact upload's file side on Windows: the file is opened by its resolved path without
// following a link, and the opened handle's final path goes back to be checked again against the root.
#include <windows.h>

#include <algorithm>

#include "platform/files/dirlist_win32_internal.h"
#include "platform/files/files.h"
#include "platform/files/handle_win32_internal.h"
#include "platform/files/reparse_win32_internal.h"
#include "platform/files/upload_file.h"
#include "platform/files/win32_files_internal.h"

namespace fx {

error listDirNames(const std::string& dir, std::vector<std::string>& names) {
  // The listing of a junction or a directory link is the listing of its target.
  dirListing list;
  const DWORD e = readSortedDir(dir, list);
  if (e != 0 && list.names.empty()) return winPathError("open", dir, e);
  for (size_t i = 0; i < list.names.size(); ++i) names.emplace_back(list.at(i));
  return noError();
}

error openRegularForUpload(const std::string& real, const std::string& path, artifactFile& out, std::string& opened) {
  // A deduplicated, compressed or cloud file is read through its filter; a link is not followed.
  bool isLink = false;
  uniqueHandle h(openNoFollow(longPath(real), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, isLink));
  if (!h) return winPathError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (isLink || GetFileType(h.get()) != FILE_TYPE_DISK) return makeError("open " + path + ": not a regular file");
  if (!GetFileInformationByHandle(h.get(), &info)) return winPathError("stat", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return makeError("open " + path + ": not a regular file");
  if (DWORD e = finalPathOfHandle(h.get(), opened); e != 0) return winPathError("open", path, e);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return winPathError("stat", path, GetLastError());
  out.size = static_cast<int64_t>(size.QuadPart);
  out.left = out.size;
  out.handle = reinterpret_cast<intptr_t>(h.release());
  return noError();
}

long long readArtifact(artifactFile& f, char* buf, size_t n) {
  if (f.left <= 0) return 0;
  const DWORD want = static_cast<DWORD>(std::min<int64_t>(std::min<size_t>(n, 1u << 30), f.left));
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(f.handle), buf, want, &got, nullptr) || got == 0) return -1;
  f.left -= got;
  return got;
}

bool rewindArtifact(artifactFile& f) {
  LARGE_INTEGER zero{};
  if (f.handle == -1 || !SetFilePointerEx(reinterpret_cast<HANDLE>(f.handle), zero, nullptr, FILE_BEGIN)) return false;
  f.left = f.size;
  return true;
}

void closeArtifact(artifactFile& f) {
  if (f.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(f.handle));
  f.handle = -1;
}

}  // namespace fx
