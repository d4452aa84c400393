// File-system helpers on Windows. Paths are UTF-8 inside the program and go to the system in their
// "\\?\" form, so that no MAX_PATH limit applies. Owner-only modes (no bits for group and others)
// become a protected DACL that lets only the current user in.
#include <windows.h>

#include <algorithm>

#include "platform/files/dirlist_win32_internal.h"
#include "platform/files/files.h"
#include "platform/files/handle_win32_internal.h"
#include "platform/files/reparse_win32_internal.h"
#include "platform/files/win32_files_internal.h"
#include "platform/runtime/env.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool ownerOnly(unsigned mode) { return (mode & 077) == 0; }

// The attributes of what path names itself (a link is not followed); INVALID_FILE_ATTRIBUTES on failure.
DWORD attributesOf(const std::wstring& w) { return GetFileAttributesW(w.c_str()); }

bool missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Permission bits as a POSIX host would show them: read-only files lack the write bits.
unsigned modeOf(DWORD attrs) {
  unsigned m = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0777 : 0666;
  if (attrs & FILE_ATTRIBUTE_READONLY) m &= ~0222u;
  return m;
}

error statHandle(HANDLE h, const std::string& op, const std::string& path, bool asLink, fileStatus& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return winPathError(op, path, GetLastError());
  out.mode = modeOf(info.dwFileAttributes);
  out.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (asLink && isLinkReparse(info.dwFileAttributes,
                              (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(h) : 0)) {
    out.kind = fileKind::symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = fileKind::directory;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    out.kind = fileKind::regular;
  } else {
    out.kind = fileKind::other;
  }
  return noError();
}

error statCommon(const std::string& op, const std::string& path, bool follow, fileStatus& out) {
  out = {};
  const std::wstring w = longPath(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  uniqueHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return winPathError(op, path, GetLastError());
  return statHandle(h.get(), op, path, !follow, out);
}

// How long a removal goes on retrying what another process holds open (an antivirus scanner, an
// indexer, a program a step left behind that is just ending), counted from the first such failure.
constexpr ULONGLONG removalRetryMs = 5000;

// One tree's removal: the retry time it has left, shared by all its entries.
struct removal {
  ULONGLONG retryUntil = 0;  // 0 until the first failure worth retrying

  // Whether to try once more after the failure e; pauses first.
  bool retry(DWORD e, DWORD& pause) {
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_LOCK_VIOLATION &&
        e != ERROR_DIR_NOT_EMPTY)
      return false;
    const ULONGLONG now = GetTickCount64();
    if (retryUntil == 0) retryUntil = now + removalRetryMs;
    if (now >= retryUntil) return false;
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 200);
    return true;
  }
};

// Removes one entry that lstat showed with attrs and tag: a link (also to a directory) goes itself, a
// directory goes after its contents.
error removeEntry(removal& r, const std::string& path, DWORD attrs, DWORD tag);

error removeFileOrLink(removal& r, const std::wstring& w, const std::string& path, DWORD attrs) {
  const bool dirLike = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;  // a junction or a directory link
  bool readOnlyCleared = false;
  for (DWORD pause = 10;;) {
    if (dirLike ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) return noError();
    const DWORD e = GetLastError();
    if (missing(e)) return noError();
    if (e == ERROR_ACCESS_DENIED && !readOnlyCleared && (attrs & FILE_ATTRIBUTE_READONLY)) {
      // Git keeps its objects read-only; a read-only file cannot be deleted as it is.
      SetFileAttributesW(w.c_str(), (attrs & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
      readOnlyCleared = true;
      continue;
    }
    if (!r.retry(e, pause)) return winPathError(dirLike ? "rmdir" : "unlink", path, e);
  }
}

error removeEntry(removal& r, const std::string& path, DWORD attrs, DWORD tag) {
  const std::wstring w = longPath(path);
  if (isLinkReparse(attrs, tag) || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return removeFileOrLink(r, w, path, attrs);
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  dirListing list;
  for (DWORD pause = 10;;) {
    error first;
    if (DWORD e = readSortedDir(path, list); e != 0 && !missing(e)) first = winPathError("readdirent", path, e);
    for (size_t i = 0; i < list.names.size(); ++i) {
      std::string child = path;
      appendPathElement(child, list.at(i));
      error e = removeEntry(r, child, list.names[i].attrs, list.names[i].tag);
      if (e && !first) first = e;
    }
    if (first) return first;
    if (RemoveDirectoryW(w.c_str())) return noError();
    const DWORD e = GetLastError();
    if (missing(e)) return noError();
    // Entries appeared, or deleted files are still held open by someone and linger until they are
    // closed: go again.
    if (!r.retry(e, pause)) return winPathError("rmdir", path, e);
  }
}

}  // namespace

error readFile(const std::string& path, std::string& out) {
  out.clear();
  const std::wstring w = longPath(path);
  uniqueHandle h(
      CreateFileW(w.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return winPathError("open", path, GetLastError());
  LARGE_INTEGER size;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) break;  // a pipe's writer went away: its end
      out.clear();
      return winPathError("read", path, e);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return noError();
}

error writeFile(const std::string& path, const std::string& data, unsigned mode) {
  const std::wstring w = longPath(path);
  ownerOnlySecurity sec;
  const bool limitAccess = ownerOnly(mode);
  if (limitAccess) {
    if (error e = makeOwnerOnly(sec, false)) return prefixError("open " + path + ": ", e);
  }
  // A link in the last place is refused rather than followed: key and token files are written here.
  // The file is opened as it is (not truncated yet), so a refused link loses nothing.
  uniqueHandle h(CreateFileW(w.c_str(), GENERIC_WRITE | (limitAccess ? WRITE_DAC : 0), FILE_SHARE_READ,
                             limitAccess ? &sec.attrs : nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return winPathError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return winPathError("open", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return winPathError("open", path, ERROR_CANT_ACCESS_FILE);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return winPathError("open", path, ERROR_DIRECTORY);
  // The access also applies to a file that existed, and is set before any data goes in.
  if (limitAccess) {
    if (DWORD e = applyOwnerOnly(h.get(), sec); e != ERROR_SUCCESS) return winPathError("chmod", path, e);
  }
  FILE_END_OF_FILE_INFO eof{};
  if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof))
    return winPathError("truncate", path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), data.data() + done, chunk, &put, nullptr))
      return winPathError("write", path, GetLastError());
    done += put;
  }
  if (!CloseHandle(h.release())) return winPathError("close", path, GetLastError());
  return noError();
}

error makeDirs(const std::string& path, unsigned mode) {
  const std::wstring w = longPath(path);
  const DWORD attrs = attributesOf(w);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    // A link to a directory counts as the directory, as stat sees it.
    fileStatus st;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT) || (!statPath(path, st) && st.kind == fileKind::directory)))
      return noError();
    return winPathError("mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = dirName(pathStyle::windows, path);
  const size_t vol = volumeNameLength(pathStyle::windows, parent);
  const bool atRoot = parent == "." || parent.size() == vol ||
                      (parent.size() == vol + 1 && isSeparator(pathStyle::windows, parent[vol])) ||
                      parent == cleanPath(pathStyle::windows, path);
  if (!atRoot) {
    if (error e = makeDirs(parent, mode)) return e;
  }
  ownerOnlySecurity sec;
  const bool limitAccess = ownerOnly(mode);
  if (limitAccess) {
    if (error e = makeOwnerOnly(sec, true)) return prefixError("mkdir " + path + ": ", e);
  }
  if (!CreateDirectoryW(w.c_str(), limitAccess ? &sec.attrs : nullptr)) {
    const DWORD e = GetLastError();
    const DWORD now = attributesOf(w);
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return noError();
    return winPathError("mkdir", path, e);
  }
  return noError();
}

error removeTree(const std::string& pathIn) {
  if (pathIn.empty()) return noError();
  const std::string path = cleanPath(pathStyle::windows, pathIn);
  const std::string base = baseName(pathStyle::windows, path);
  const size_t vol = volumeNameLength(pathStyle::windows, path);
  if (path.size() <= vol + 1 || base == "." || base == "..")
    return winPathError("rmdir", pathIn, ERROR_INVALID_PARAMETER);
  const DWORD attrs = attributesOf(longPath(path));
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (missing(e)) return noError();
    return winPathError("lstat", path, e);
  }
  removal r;
  return removeEntry(r, path, attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagAt(longPath(path)) : 0);
}

error statPath(const std::string& path, fileStatus& out) { return statCommon("stat", path, true, out); }

error lstatPath(const std::string& path, fileStatus& out) { return statCommon("lstat", path, false, out); }

// Links are followed: a dangling link does not count as an existing path.
bool pathExists(const std::string& path) {
  fileStatus st;
  return !statPath(path, st);
}

error resolvePath(const std::string& path, std::string& out, std::string_view op) {
  if (DWORD e = finalPath(path, out); e != 0) return winPathError(op, path, e);
  return noError();
}

error makeTempDir(const std::string& prefix, std::string& out) {
  if (prefix.find('/') != std::string::npos || prefix.find('\\') != std::string::npos)
    return makeError("mkdtemp " + prefix + ": pattern contains path separator");
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string base = n > 0 && n <= MAX_PATH ? fromWide(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp\\");
  if (base.back() != '\\') base.push_back('\\');
  ownerOnlySecurity sec;
  if (error e = makeOwnerOnly(sec, true)) return prefixError("mkdtemp " + base + prefix + ": ", e);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER seedTime;
  QueryPerformanceCounter(&seedTime);
  uint64_t x = static_cast<uint64_t>(seedTime.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base + prefix;
    for (int i = 0; i < 8; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      name.push_back(letters[(x >> 33) % 36]);
    }
    if (CreateDirectoryW(longPath(name).c_str(), &sec.attrs)) {
      out = name;
      return noError();
    }
    if (const DWORD e = GetLastError(); e != ERROR_ALREADY_EXISTS) return winPathError("mkdtemp", name, e);
  }
  return winPathError("mkdtemp", base + prefix, ERROR_ALREADY_EXISTS);
}

error freeDiskBytes(const std::string& path, std::uint64_t& out) {
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(longPath(path).c_str(), &avail, nullptr, nullptr))
    return winPathError("GetDiskFreeSpaceEx", path, ::GetLastError());
  out = avail.QuadPart;
  return noError();
}

// Files that a container writes through a bind mount on Windows stay removable by the agent.
std::optional<std::string> agentOwnerIds() { return std::nullopt; }

namespace {

bool sameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                      static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool resolvedInside(std::string_view rootReal, std::string_view pathReal) {
  if (rootReal.empty()) return false;
  const std::wstring r = toWide(rootReal), p = toWide(pathReal);
  if (p.size() < r.size() || !sameIgnoringCase(std::wstring_view(p).substr(0, r.size()), r)) return false;
  if (p.size() == r.size()) return true;
  return r.back() == L'\\' || p[r.size()] == L'\\';
}

}  // namespace fx
