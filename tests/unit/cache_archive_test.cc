// The shared cache's archive: a tree packed and unpacked keeps its modes, inner links and empty
// folders and leaves out links that lead away; hostile archives, made here with libarchive itself,
// are refused with nothing landing outside the cache path.
#include "workspace/cache_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/archive_fixture.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

namespace fs = std::filesystem;
using test::tempDir;

std::string packToString(const std::string& path, const std::string& top, archiveTotals* t = nullptr) {
  std::string out;
  EXPECT_OK(packArchive(
      path, top,
      [&](const void* d, size_t n) {
        out.append(static_cast<const char*>(d), n);
        return true;
      },
      t));
  return out;
}

error unpackString(const std::string& data, const std::string& dir, const std::string& top) {
  size_t at = 0;
  return unpackArchive(
      [&](char* buf, size_t n) -> long long {
        const size_t k = std::min(n, data.size() - at);
        std::copy_n(data.data() + at, k, buf);
        at += k;
        return static_cast<long long>(k);
      },
      dir, top);
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CacheArchiveTest, ATreeComesBackWithModesInnerLinksAndEmptyFolders) {
  tempDir dir;
  const fs::path src = fs::path(dir.str()) / "src" / "node_modules";
  writeFile(src / "pkg" / "bin" / "cli.js", "#!/bin/sh\necho cli\n", fs::perms(0755));
  writeFile(src / "pkg" / "index.js", "module.exports = 1;\n", fs::perms(0644));
  writeFile(src / "pkg" / "private.key", "k\n", fs::perms(0600));
  fs::create_directories(src / ".bin");
  fs::create_symlink("../pkg/bin/cli.js", src / ".bin" / "cli");
  fs::create_directory_symlink("pkg", src / "alias");
  fs::create_directories(src / "empty" / "deeper");
  writeFile(fs::path(dir.str()) / "outside.txt", "secret\n", fs::perms(0644));
  fs::create_symlink("../../outside.txt", src / "pkg" / "escape");
  fs::create_symlink("/etc/passwd", src / "absolute");

  archiveTotals packed;
  const std::string data = packToString(src.string(), "node_modules", &packed);
  EXPECT_GT(packed.entries, 8);

  const fs::path out = fs::path(dir.str()) / "out";
  fs::create_directories(out);
  ASSERT_OK(unpackString(data, out.string(), "node_modules"));
  const fs::path got = out / "node_modules";
  EXPECT_EQ(modeOf(got / "pkg" / "bin" / "cli.js"), 0755u);
  EXPECT_EQ(modeOf(got / "pkg" / "index.js"), 0644u);
  EXPECT_EQ(modeOf(got / "pkg" / "private.key"), 0600u);
  ASSERT_TRUE(fs::is_symlink(got / ".bin" / "cli"));
  EXPECT_EQ(fs::read_symlink(got / ".bin" / "cli"), "../pkg/bin/cli.js");
  ASSERT_TRUE(fs::is_symlink(got / "alias"));
  EXPECT_TRUE(fs::is_regular_file(got / "alias" / "index.js"));
  EXPECT_TRUE(fs::is_directory(got / "empty" / "deeper"));
  EXPECT_TRUE(fs::is_empty(got / "empty" / "deeper"));
  // The links that lead away from the tree are not in the archive at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(got / "pkg" / "escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(got / "absolute")));
  std::ifstream in(got / ".bin" / "cli");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "#!/bin/sh");
}

TEST(CacheArchiveTest, ASingleFileAndANestedCachePathKeepTheirNames) {
  tempDir dir;
  const fs::path file = fs::path(dir.str()) / "src" / "build" / "cache" / "state.bin";
  writeFile(file, "state\n", fs::perms(0640));
  const std::string data = packToString(file.string(), "build/cache/state.bin");
  const fs::path out = fs::path(dir.str()) / "out";
  fs::create_directories(out);
  ASSERT_OK(unpackString(data, out.string(), "build/cache/state.bin"));
  EXPECT_EQ(modeOf(out / "build" / "cache" / "state.bin"), 0640u);
  // The same object under another cache path's name is refused.
  const fs::path other = fs::path(dir.str()) / "other";
  fs::create_directories(other);
  EXPECT_TRUE(unpackString(data, other.string(), "build/other"));
}

using hostileEntry = test::archiveEntrySpec;
hostileEntry file(std::string name) { return {std::move(name), AE_IFREG, "", ""}; }
hostileEntry dir(std::string name) { return {std::move(name), AE_IFDIR, "", ""}; }
hostileEntry link(std::string name, std::string target) { return {std::move(name), AE_IFLNK, std::move(target), ""}; }
hostileEntry hard(std::string name, std::string target) { return {std::move(name), AE_IFREG, "", std::move(target)}; }
hostileEntry special(std::string name, mode_t type) { return {std::move(name), type, "", ""}; }

using test::makeArchive;

// Every path below root, for the check that nothing landed outside the cache path.
std::vector<std::string> everything(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CacheArchiveTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  const struct {
    const char* label;
    std::vector<hostileEntry> entries;
  } rows[] = {
      {"climbs with ..", {file("deps/../../evil")}},
      {"absolute name", {file("/tmp/evil")}},
      {"outside the cache path", {file("other/evil")}},
      {"a sibling with the same prefix", {file("deps-evil")}},
      {"backslash", {file("deps\\..\\..\\evil")}},
      {"drive letter", {file("C:/evil")}},
      {"link climbing out", {dir("deps"), link("deps/out", "../.."), file("deps/out/evil")}},
      {"link to an absolute path", {link("deps/etc", "/etc")}},
      {"link climbing after a step down", {dir("deps/a"), link("deps/l", "a/../../x")}},
      {"file written through an inner link",
       {dir("deps/a"), link("deps/a/b", ".."), link("deps/a/b/up", "../../../x")}},
      {"entry below a link", {dir("deps/sub"), link("deps/l", "sub"), file("deps/l/evil")}},
      {"entry in the place of a link", {link("deps/l", "x"), dir("deps/l")}},
      {"hard link out", {hard("deps/h", "/etc/passwd")}},
      {"hard link inside", {file("deps/f"), hard("deps/h", "deps/f")}},
      {"fifo", {special("deps/fifo", AE_IFIFO)}},
      {"device", {special("deps/dev", AE_IFCHR)}},
      {"the cache path itself a link", {link("deps", ".")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    tempDir dir;
    const fs::path dest = fs::path(dir.str()) / "staging";
    fs::create_directories(dest);
    const error err = unpackString(makeArchive(row.entries), dest.string(), "deps");
    EXPECT_TRUE(err) << "accepted";
    EXPECT_NE(test::textOf(err).find("refused archive entry"), std::string::npos) << test::textOf(err);
    // Only the staging folder holds anything, and nothing in it leads out.
    EXPECT_EQ(everything(dir.str()).front(), "staging");
    for (const std::string& p : everything(dir.str())) {
      EXPECT_TRUE(p == "staging" || p.rfind("staging/deps", 0) == 0) << p;
      const fs::path full = fs::path(dir.str()) / p;
      if (fs::is_symlink(full)) {
        const fs::path target = fs::weakly_canonical(full.parent_path() / fs::read_symlink(full));
        EXPECT_EQ(target.string().rfind((dest / "deps").string(), 0), 0u) << p << " -> " << target;
      }
    }
    EXPECT_FALSE(fs::exists(fs::path(dir.str()) / "evil"));
    EXPECT_FALSE(fs::exists(fs::path(dir.str()) / "x"));
  }
}

TEST(CacheArchiveTest, SetIdAndStickyBitsAreDropped) {
  tempDir tmp;
  const fs::path dest = fs::path(tmp.str()) / "staging";
  fs::create_directories(dest);
  ASSERT_OK(unpackString(makeArchive({dir("deps"), file("deps/tool")}), dest.string(), "deps"));
  EXPECT_EQ(modeOf(dest / "deps" / "tool"), 0755u);
}

TEST(CacheArchiveTest, LinkTargetsThatStayInside) {
  const struct {
    const char* link;
    const char* target;
    bool inside;
  } rows[] = {
      {"nm/.bin/tsc", "../typescript/bin/tsc", true},
      {"nm/.bin/tsc", "../../typescript", false},
      {"nm/a/b/c", "../../x", true},
      {"nm/a/b/c", "../../..", false},
      {"nm/l", "./x/./y", true},
      {"nm/l", "x/../y", false},
      {"nm/l", "", false},
      {"nm/l", "/nm/x", false},
      {"nm/l", "C:x", false},
      {"nm/l", "..\\x", false},
      {"nm", "x", false},
      {"other/l", "x", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(linkStaysInside(row.link, row.target, "nm"), row.inside) << row.link << " -> " << row.target;
  }
}

}  // namespace
}  // namespace fx
