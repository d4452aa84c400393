// The cache archive on Windows: libarchive is handed UTF-16 paths and names, and stores names in
// UTF-8.
#include <windows.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>

#include "platform/files/archive_paths.h"
#include "platform/files/win32_files_internal.h"

namespace fx {

// Converts paths and entry names to UTF-16 for libarchive's wide calls, and opens and positions
// the transfer files. Names read back are taken from the wide form first, then from the UTF-8
// form. The writer needs no setting here, so this function does nothing.
void setArchiveNameForm(archive*) {}

std::string archiveEntryPath(archive_entry* e) {
  const wchar_t* p = archive_entry_pathname_w(e);
  if (p != nullptr) return fromWide(p);
  const char* u = archive_entry_pathname_utf8(e);
  return u != nullptr ? std::string(u) : std::string();
}

void setArchiveEntryPath(archive_entry* e, const std::string& path) {
  archive_entry_copy_pathname_w(e, toWide(path).c_str());
}

std::string archiveEntryLink(archive_entry* e) {
  const wchar_t* p = archive_entry_symlink_w(e);
  if (p != nullptr) return fromWide(p);
  const char* u = archive_entry_symlink_utf8(e);
  return u != nullptr ? std::string(u) : std::string();
}

void setArchiveEntryLink(archive_entry* e, const std::string& target) {
  archive_entry_copy_symlink_w(e, toWide(target).c_str());
}

int openArchiveDisk(archive* disk, const std::string& path) {
  return archive_read_disk_open_w(disk, toWide(path).c_str());
}

bool relativeArchivePath(const std::string& root, const std::string& path, std::string& rel) {
  // Both paths are brought to '/' form first, so mixed separators compare alike and rel comes out
  // with '/' only.
  auto slashed = [](std::string s) {
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    return s;
  };
  const std::string r = slashed(root), p = slashed(path);
  if (p == r) {
    rel.clear();
    return true;
  }
  // The root part is compared without regard to case, but rel keeps the case of path: root
  // "C:\Work" and path "c:\work\a\B" give "a/B". The length test first ensures that p[r.size()]
  // exists.
  if (p.size() <= r.size() + 1 ||
      CompareStringOrdinal(toWide(p.substr(0, r.size())).c_str(), -1, toWide(r).c_str(), -1, TRUE) != CSTR_EQUAL ||
      p[r.size()] != '/')
    return false;
  rel = p.substr(r.size() + 1);
  return true;
}

std::FILE* openTransferFile(const std::string& path, bool forWrite, error& err) {
  std::FILE* f = _wfopen(longPath(path).c_str(), forWrite ? L"wb" : L"rb");
  if (f == nullptr) err = winPathError("open", path, GetLastError());
  return f;
}

// The 64-bit call is needed because long, which fseek takes, has 32 bits on Windows and cannot
// hold offsets of 2 GiB or more.
bool seekTransferFile(std::FILE* f, int64_t offset) { return _fseeki64(f, offset, SEEK_SET) == 0; }

}  // namespace fx
