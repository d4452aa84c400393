/*
 * Packs a file or directory tree into a zstd-compressed tar stream and unpacks such a stream into
 * a folder. The tar side is libarchive's: writeTar and readTar run as the callbacks of
 * compressOnThread and decompressOnThread, and bytes pass between the two layers through a sink or
 * a source. Both directions hold names to archiveNameProblem and links to linkStaysInside, but
 * packing leaves out an entry that breaks them while unpacking stops with an error. Totals are set
 * only on success, and a failed unpack does not remove what it has already written.
 */
#include "workspace/cache_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/files/archive_paths.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "workspace/zstd_thread.h"

namespace fx {

namespace {

constexpr size_t blockSize = 128 * 1024;
// zstd's default level: about the speed and size of tar | zstd.
constexpr int zstdLevel = 3;

struct entryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Call this right after the failure, while the handle still holds its message. The message can be
// null, which std::string must not be built from.
std::string libError(archive* a, std::string_view what) {
  const char* s = archive_error_string(a);
  return std::string(what) + ": " + (s != nullptr ? s : "unknown failure");
}

// The elements of a '/' path without empty and "." ones.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::string_view e : split(p, '/')) {
    if (e.empty() || e == ".") continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Returns an empty string for an acceptable name, else the reason. Names use "/" on every host;
// backslash and colon are refused everywhere because Windows reads them as a separator and a drive
// or stream mark.
std::string archiveNameProblem(std::string_view name, std::string_view top) {
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute name";
  if (name.find('\\') != std::string_view::npos) return "backslash in name";
  if (name.find(':') != std::string_view::npos) return "colon in name";
  // One trailing slash is allowed, as tar writes directories that way; a second leaves an empty
  // element and is refused.
  if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  for (std::string_view e : split(name, '/')) {
    if (e.empty() || e == "." || e == "..") return "empty, \".\" or \"..\" element";
  }
  if (name == top) return std::string();
  // The slash after top is required, so with top "deps" the name "deps2/x" is not taken as inside.
  if (name.size() > top.size() && name.substr(0, top.size()) == top && name[top.size()] == '/') return std::string();
  return "not inside " + std::string(top);
}

// Judges by the text alone, without looking at the disk. The entry named top itself may not be a
// link, since everything else lies below it.
bool linkStaysInside(std::string_view linkName, std::string_view target, std::string_view top) {
  if (!archiveNameProblem(linkName, top).empty() || linkName.size() <= top.size()) return false;
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos ||
      target.find(':') != std::string_view::npos || target.find('\0') != std::string_view::npos)
    return false;
  // The link's folder, counted in elements below top.
  const size_t depth = elements(linkName.substr(top.size() + 1)).size() - 1;
  size_t ups = 0;
  bool down = false;
  for (std::string_view e : elements(target)) {
    if (e == "..") {
      if (down) return false;  // a climb after a step down could pass through a link
      ++ups;
    } else {
      down = true;
    }
  }
  // With top "t", the link "t/a/b/l" has depth 2: "../../x" climbs to t and is accepted,
  // "../../../x" climbs past it and is refused.
  return ups <= depth;
}

namespace {

// Writes the tar stream of the tree at path, uncompressed, to write.
error writeTar(const std::string& path, const std::string& top, const byteSink& write, archiveTotals* totals) {
  // Remembers that the sink refused bytes, so that this can be told from an error of libarchive's
  // own.
  struct sinkState {
    const byteSink* sink;
    bool failed = false;
  } state{&write};
  // Declared after state, so it is freed first: freeing an open archive may still flush through
  // the write callback, which uses state.
  std::unique_ptr<archive, decltype(&archive_write_free)> w(archive_write_new(), archive_write_free);
  std::unique_ptr<archive, decltype(&archive_read_free)> disk(archive_read_disk_new(), archive_read_free);
  std::unique_ptr<archive_entry, entryFree> e(archive_entry_new());
  if (!w || !disk || !e) return makeError("archive: out of memory");

  // Plain ustar headers where they suffice, pax extensions only for what does not fit, such as
  // long names.
  if (archive_write_set_format_pax_restricted(w.get()) != ARCHIVE_OK) return makeError(libError(w.get(), "archive"));
  setArchiveNameForm(w.get());
  (void)archive_write_set_bytes_in_last_block(w.get(), 1);
  const auto writeCb = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    auto* s = static_cast<sinkState*>(data);
    if (!(*s->sink)(buf, n)) {
      s->failed = true;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(w.get(), &state, nullptr, writeCb, nullptr, nullptr) != ARCHIVE_OK)
    return makeError(libError(w.get(), "archive"));

  // Links are reported as links and not followed, so the walk stays in the tree.
  archive_read_disk_set_symlink_physical(disk.get());
  (void)archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                       ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_SPARSE);
  if (openArchiveDisk(disk.get(), path) != ARCHIVE_OK) return makeError(libError(disk.get(), "read " + path));

  std::vector<char> buf(blockSize);
  archiveTotals t;
  for (;;) {
    archive_entry_clear(e.get());
    const int r = archive_read_next_header2(disk.get(), e.get());
    if (r == ARCHIVE_EOF) break;
    // Even a warning ends the pack, so a tree that was not read cleanly is not passed off as
    // whole.
    if (r != ARCHIVE_OK) return makeError(libError(disk.get(), "read " + path));
    const std::string entryPath = archiveEntryPath(e.get());
    std::string rel;
    if (!relativeArchivePath(path, entryPath, rel)) return makeError("read " + entryPath + ": not below " + path);
    // The root of the walk becomes top itself, and what lies below it top/rel, so the archive
    // carries no host path.
    const std::string name = rel.empty() ? top : top + "/" + rel;
    const mode_t type = archive_entry_filetype(e.get());
    // The disk reader enters a directory only when asked to. One whose name is refused further
    // down is still entered, but its contents carry the same bad element and are left out too.
    if (type == AE_IFDIR) {
      (void)archive_read_disk_descend(disk.get());
    } else if (type == AE_IFLNK) {
      if (!linkStaysInside(name, archiveEntryLink(e.get()), top)) continue;
    } else if (type != AE_IFREG) {
      // Sockets, pipes and devices are left out without an error.
      continue;
    }
    if (!archiveNameProblem(name, top).empty()) continue;  // a name the unpack would refuse
    setArchiveEntryPath(e.get(), name);
    // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    archive_entry_set_perm(e.get(), archive_entry_perm(e.get()) & 0777);
    // The owner is blanked, and the unpack does not ask for it. The modification time stays,
    // because readTar restores it.
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_copy_uname(e.get(), nullptr);
    archive_entry_copy_gname(e.get(), nullptr);
    archive_entry_unset_atime(e.get());
    archive_entry_unset_ctime(e.get());
    archive_entry_unset_birthtime(e.get());
    if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK) {
      if (state.failed) return makeError("archive: the compressor stopped");
      return makeError(libError(w.get(), "archive " + name));
    }
    ++t.entries;
    if (type != AE_IFREG) continue;
    for (;;) {
      const la_ssize_t n = archive_read_data(disk.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return makeError(libError(disk.get(), "read " + entryPath));
      // The header has already fixed the size, so a file that has grown since then can give a
      // short count here, which ends the pack.
      if (archive_write_data(w.get(), buf.data(), static_cast<size_t>(n)) != n) {
        if (state.failed) return makeError("archive: the compressor stopped");
        return makeError(libError(w.get(), "archive " + name));
      }
      t.fileBytes += n;
    }
  }
  // Closing writes the end-of-archive blocks and flushes, so the sink can still refuse here;
  // success is known only after this.
  if (archive_write_close(w.get()) != ARCHIVE_OK) {
    if (state.failed) return makeError("archive: the compressor stopped");
    return makeError(libError(w.get(), "archive"));
  }
  if (totals != nullptr) *totals = t;
  return noError();
}

}  // namespace

error packArchive(const std::string& path, const std::string& top,
                  const std::function<bool(const void* data, size_t n)>& sink, archiveTotals* totals) {
  return compressOnThread(zstdLevel, sink, [&](const byteSink& write) { return writeTar(path, top, write, totals); });
}

namespace {

// Unpacks the uncompressed tar stream that source yields, as unpackArchive describes.
error readTar(const byteSource& source, const std::string& destDir, const std::string& top, archiveTotals* totals) {
  // Owns the buffer that libarchive reads from between callbacks, and is declared before the
  // reader so that it outlives it.
  struct sourceState {
    const byteSource* source;
    std::vector<char> buf = std::vector<char>(blockSize);
  } state{&source};
  std::unique_ptr<archive, decltype(&archive_read_free)> r(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> d(archive_write_disk_new(), archive_write_free);
  if (!r || !d) return makeError("archive: out of memory");
  (void)archive_read_support_format_tar(r.get());
  // The folder is fresh and the unpack's own: only the links made here could be written through,
  // and the checks below refuse any entry below one of them (libarchive's own check of every element
  // of every path would cost a dozen system calls an entry). No name with ".." is written either way.
  (void)archive_write_disk_set_options(d.get(),
                                       ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const auto readCb = [](archive*, void* data, const void** out) -> la_ssize_t {
    auto* s = static_cast<sourceState*>(data);
    const long long n = (*s->source)(s->buf.data(), s->buf.size());
    *out = s->buf.data();
    // Zero tells libarchive that the input has ended; a negative count from the source becomes a
    // read error.
    return n < 0 ? -1 : static_cast<la_ssize_t>(n);
  };
  if (archive_read_open(r.get(), &state, nullptr, readCb, nullptr) != ARCHIVE_OK)
    return makeError(libError(r.get(), "archive"));

  // The archive names of the links accepted so far, without trailing slashes; later entries are
  // checked against them.
  std::unordered_set<std::string> links;
  archiveTotals t;
  const std::string base = toSlash(hostPathStyle(), destDir);
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(r.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return makeError(libError(r.get(), "archive"));
    std::string name = archiveEntryPath(e);
    const std::string shown = name;
    const auto refuse = [&](std::string_view why) { return errorf("refused archive entry %q: %s", shown, why); };
    if (std::string why = archiveNameProblem(name, top); !why.empty()) return refuse(why);
    // A directory "t/a/" must compare equal to a link recorded as "t/a".
    if (name.back() == '/') name.pop_back();
    const mode_t type = archive_entry_filetype(e);
    // Tested apart from the type, as a hard link can be reported as a regular file, and its target
    // has passed none of these checks.
    if (archive_entry_hardlink(e) != nullptr) return refuse("hard link");
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refuse("not a file, directory or link");
    // Tries each parent in turn: for "t/a/b" first "t", then "t/a". Otherwise a link "t/a"
    // followed by a file "t/a/b" would be written through the link.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (links.contains(name.substr(0, slash))) return refuse("below a link");
    }
    if (links.contains(name)) return refuse("in the place of a link");
    if (type == AE_IFLNK) {
      const std::string target = archiveEntryLink(e);
      if (!linkStaysInside(name, target, top)) return refuse("link to " + quote(target) + " leads out of " + top);
      links.insert(name);
      setArchiveEntryLink(e, target);
    }
    // The pack's mask is repeated, as the stream's modes are not taken on trust.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    // The disk path is set only now, because the checks above work on names that begin with top.
    setArchiveEntryPath(e, base + "/" + name);
    if (archive_write_header(d.get(), e) != ARCHIVE_OK) return makeError(libError(d.get(), "unpack " + name));
    ++t.entries;
    if (type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int br = archive_read_data_block(r.get(), &block, &size, &offset);
        if (br == ARCHIVE_EOF) break;
        if (br != ARCHIVE_OK) return makeError(libError(r.get(), "archive " + name));
        // The offset is passed on so that data lands in its place after a hole; fileBytes counts
        // the blocks, not the holes.
        if (archive_write_data_block(d.get(), block, size, offset) != ARCHIVE_OK)
          return makeError(libError(d.get(), "unpack " + name));
        t.fileBytes += static_cast<int64_t>(size);
      }
    }
    // Completes this entry before the next header is read, so a late write error is reported under
    // its name.
    if (archive_write_finish_entry(d.get()) != ARCHIVE_OK) return makeError(libError(d.get(), "unpack " + name));
  }
  // Directory modes are set last, once nothing more is written into them.
  if (archive_write_close(d.get()) != ARCHIVE_OK) return makeError(libError(d.get(), "unpack"));
  if (totals != nullptr) *totals = t;
  return noError();
}

}  // namespace

error unpackArchive(const std::function<long long(char* buf, size_t n)>& source, const std::string& destDir,
                    const std::string& top, archiveTotals* totals) {
  return decompressOnThread(source, [&](const byteSource& read) { return readTar(read, destDir, top, totals); });
}

}  // namespace fx
