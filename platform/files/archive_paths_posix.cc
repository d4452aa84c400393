// The cache archive on POSIX hosts: names are bytes, stored and read as they are.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/archive_paths.h"
#include "platform/text/os_error_posix_internal.h"

namespace fx {

// Passes paths and entry names to libarchive as plain bytes, and opens and positions the transfer
// files. The BINARY header charset makes the pax writer store names without converting them from
// the locale.
void setArchiveNameForm(archive* w) { (void)archive_write_set_format_option(w, "pax", "hdrcharset", "BINARY"); }

std::string archiveEntryPath(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  // The UTF-8 form is asked for only when libarchive has no form for the current locale.
  if (p == nullptr) p = archive_entry_pathname_utf8(e);
  return p != nullptr ? std::string(p) : std::string();
}

void setArchiveEntryPath(archive_entry* e, const std::string& path) { archive_entry_copy_pathname(e, path.c_str()); }

std::string archiveEntryLink(archive_entry* e) {
  const char* p = archive_entry_symlink(e);
  if (p == nullptr) p = archive_entry_symlink_utf8(e);
  return p != nullptr ? std::string(p) : std::string();
}

void setArchiveEntryLink(archive_entry* e, const std::string& target) { archive_entry_copy_symlink(e, target.c_str()); }

int openArchiveDisk(archive* disk, const std::string& path) { return archive_read_disk_open(disk, path.c_str()); }

bool relativeArchivePath(const std::string& root, const std::string& path, std::string& rel) {
  if (path == root) {
    rel.clear();
    return true;
  }
  // The length test comes first, so that path[root.size()] exists and something follows the slash.
  // With root "/a/b", "/a/b/c" gives "c"; "/a/bcd" fails at the slash test and "/a/b/" at the
  // length test.
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    return false;
  rel = path.substr(root.size() + 1);
  return true;
}

std::FILE* openTransferFile(const std::string& path, bool forWrite, error& err) {
  // O_NOFOLLOW refuses a link as the last path element. The mode 0600 applies only to a file
  // created here; an existing one is truncated and keeps its mode.
  const int fd = forWrite ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                          : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = pathError("open", path, errno);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, forWrite ? "wb" : "rb");
  if (f == nullptr) {
    // errno is read before close, which may change it. The descriptor is closed only here, since a
    // stream that opened owns it.
    err = pathError("open", path, errno);
    close(fd);
  }
  return f;
}

bool seekTransferFile(std::FILE* f, int64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

}  // namespace fx
