/*
 * Builds the archive with libarchive straight into a string: the write callback appends each
 * finished block to it, and the entries go in one by one in the order given.
 */
#include "support/archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace fx::test {

std::string makeArchive(const std::vector<archiveEntrySpec>& entries) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format_pax_restricted(w);
  archive_write_add_filter_zstd(w);
  // A value of 1 turns off the padding of the last block, which would otherwise be filled up to
  // the full block size.
  archive_write_set_bytes_in_last_block(w, 1);
  archive_write_open2(
      w, &out, nullptr,
      [](archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& h : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, h.name.c_str());
    archive_entry_set_filetype(e, h.type);
    archive_entry_set_perm(e, h.type == AE_IFDIR ? 0755 : 06755);
    if (!h.link.empty()) archive_entry_copy_symlink(e, h.link.c_str());
    if (!h.hardlink.empty()) archive_entry_copy_hardlink(e, h.hardlink.c_str());
    // The size in the header must match the data that follows: 6 bytes for a plain file, 0 for
    // folders, symlinks and hard links.
    const std::string body = h.type == AE_IFREG && h.hardlink.empty() ? "pwned\n" : "";
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    EXPECT_EQ(archive_write_header(w, e), ARCHIVE_OK) << h.name << ": " << archive_error_string(w);
    if (!body.empty()) archive_write_data(w, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

}  // namespace fx::test
