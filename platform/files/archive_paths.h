// The host side of the cache archive: how libarchive is handed host paths and entry names (bytes on
// POSIX, UTF-16 on Windows), and the transfer files of the shared build cache.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/text/error.h"

struct archive;
struct archive_entry;

namespace fx {

// Sets the writer up to store names as the host gives them (POSIX: the bytes, whatever the locale).
void setArchiveNameForm(archive* w);
// An entry's path and link target as UTF-8 (POSIX: the bytes), "" when it has none; and setting them.
std::string archiveEntryPath(archive_entry* e);
void setArchiveEntryPath(archive_entry* e, const std::string& path);
std::string archiveEntryLink(archive_entry* e);
void setArchiveEntryLink(archive_entry* e, const std::string& target);
// Opens the tree at path for archive_read_disk.
int openArchiveDisk(archive* disk, const std::string& path);
// The entry path below root in '/' form, "" for root itself; false when it is not below root.
bool relativeArchivePath(const std::string& root, const std::string& path, std::string& rel);

// A file for a transfer: read ("rb") or created/truncated owner-only for writing ("wb").
std::FILE* openTransferFile(const std::string& path, bool forWrite, error& err);
bool seekTransferFile(std::FILE* f, int64_t offset);

}  // namespace fx
