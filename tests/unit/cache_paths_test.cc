#include "workspace/cache_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/expect_ok.h"
#include "support/recording_plane.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::getFile;
using test::putFile;
using test::tempDir;

struct subCase {
  std::string rel;
  bool ok;
  std::string path;  // when ok
};

void checkTable(pathStyle st, const std::string& root, const std::vector<subCase>& cases) {
  for (const auto& c : cases) {
    const subPath got = safeSubPath(st, root, c.rel);
    EXPECT_EQ(got.ok, c.ok) << "rel " << c.rel;
    EXPECT_EQ(got.path, c.ok ? c.path : "") << "rel " << c.rel;
  }
}

TEST(SafeSubPathTest, posixStyle) {
  checkTable(pathStyle::posix, "/w/src",
             {
                 {"", false, ""},
                 {".", false, ""},
                 {"..", false, ""},
                 {"..cache", false, ""},
                 {"../x", false, ""},
                 {"a/../../x", false, ""},
                 {"a/..", false, ""},
                 {"/abs", false, ""},
                 {"a/../b", true, "/w/src/b"},
                 {"node_modules/", true, "/w/src/node_modules"},
                 {"./node_modules", true, "/w/src/node_modules"},
                 {"a//b/./c", true, "/w/src/a/b/c"},
                 {".cache", true, "/w/src/.cache"},
                 {"...", false, ""},
                 // Backslashes and colons are ordinary name bytes here.
                 {"C:\\x", true, "/w/src/C:\\x"},
                 {"\\\\srv\\share\\x", true, "/w/src/\\\\srv\\share\\x"},
             });
}

TEST(SafeSubPathTest, windowsStyle) {
  checkTable(pathStyle::windows, "C:\\w\\src",
             {
                 {"", false, ""},
                 {".", false, ""},
                 {"..", false, ""},
                 {"..cache", false, ""},
                 {"a/../../x", false, ""},
                 {"a\\..\\..\\x", false, ""},
                 {"C:\\x", false, ""},
                 {"c:/x", false, ""},
                 {"c:x", false, ""},  // relative to drive c's current directory: not inside the root
                 {"C:..\\..\\x", false, ""},
                 {"\\\\srv\\share\\x", false, ""},
                 {"//srv/share/x", false, ""},
                 {"a/../b", true, "C:\\w\\src\\b"},
                 {"node_modules/", true, "C:\\w\\src\\node_modules"},
                 {"./node_modules", true, "C:\\w\\src\\node_modules"},
                 {"/node_modules", true, "C:\\w\\src\\node_modules"},
                 {"\\node_modules\\", true, "C:\\w\\src\\node_modules"},
             });
}

TEST(SafeSubPathTest, windowsRootThatIsABareUncHost) {
  // Below "\\\\host" the first element would be read as a share name: no place inside the root.
  checkTable(pathStyle::windows, "\\\\host",
             {
                 {"x", false, ""},
                 {"\\x", false, ""},
                 {"\\\x17"
                  "Cc:",
                  false, ""},
                 {"x/../ab:c", false, ""},  // cleaned to ".\\ab:c": "." would be the share
             });
  EXPECT_FALSE(safeSubPath(pathStyle::windows,
                           std::string("\\\\h\x01"
                                       "Ce",
                                       6),
                           "\\\x17"
                           "Cc:")
                   .ok);
  // A share is a root like any other.
  checkTable(pathStyle::windows, "\\\\host\\share",
             {
                 {"x", true, "\\\\host\\share\\x"},
                 {"x/../ab:c", true, "\\\\host\\share\\ab:c"},
                 {"/", false, ""},  // the share root itself
                 {"\\", false, ""},
                 {"x/..\\", false, ""},
             });
}

TEST(SafeSubPathTest, windowsRootOfParentsOnly) {
  // The ".." of a drive-relative path would survive cleaning and climb out of a root like "..".
  checkTable(pathStyle::windows, "../",
             {
                 {"C:..\\..\\..\\x", false, ""},
                 {"C:2/..\\..\\x", false, ""},
                 {"x", true, "..\\x"},
             });
}

TEST(SafeSubPathTest, hostStyleMatchesPosixHere) {
  EXPECT_EQ(safeSubPath("/w/src", "a/../b").path, "/w/src/b");
  EXPECT_FALSE(safeSubPath("/w/src", "..").ok);
}

// "rel kind [content or link target]" lines for the tree at root, in sorted pre-order (find's order sorted).
std::string listing(const std::string& root) {
  std::string out;
  const std::string cmd = "cd '" + root + "' && find . -mindepth 1 | LC_ALL=C sort";
  FILE* p = popen(cmd.c_str(), "r");
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string rel(line);
    rel.pop_back();
    struct stat st;
    lstat((root + "/" + rel).c_str(), &st);
    out += rel.substr(2);
    if (S_ISDIR(st.st_mode)) {
      out += "/";
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink((root + "/" + rel).c_str(), target, sizeof target);
      out += "@" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      out += "=" + getFile(root + "/" + rel);
    }
    out += "\n";
  }
  if (p) pclose(p);
  return out;
}

TEST(CopyTreeTest, copiesNestedTreesEmptyDirectoriesAndMerges) {
  tempDir t;
  putFile(t / "src/a/b/c.txt", "deep");
  putFile(t / "src/top", "top");
  mkdir((t / "src/empty").c_str(), 0755);
  std::string big(300000, 'q');
  big[1234] = '\0';
  putFile(t / "src/a/big.bin", big);
  putFile(t / "dst/keep", "kept");
  putFile(t / "dst/top", "old content that is longer");
  ASSERT_OK(copyTree(t / "src", t / "dst", t / "src"));
  EXPECT_EQ(listing(t / "dst"), "a/\na/b/\na/b/c.txt=deep\na/big.bin=" + big + "\nempty/\nkeep=kept\ntop=top\n");
  struct stat st;
  ASSERT_EQ(stat((t / "dst/top").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(CopyTreeTest, keepsPermissionBitsAndTimesButNeverSetIdBits) {
  struct modeCase {
    std::string rel;
    bool dir;
    mode_t mode, want;
  };
  const std::vector<modeCase> cases = {
      {"bin/tool", false, 0755, 0755},     {"lib/data.txt", false, 0644, 0644}, {"private.key", false, 0600, 0600},
      {"readonly.txt", false, 0444, 0444}, {"group-x", false, 0710, 0710},      {"shared", false, 0666, 0666},
      {"suid", false, 04755, 0755},        {"sgid", false, 02711, 0711},        {"empty-dir", true, 0750, 0750},
      {"sticky-dir", true, 01777, 01777},  {"sgid-dir", true, 02755, 0755},     {"bin", true, 0711, 0711},
      {"ro-dir", true, 0555, 0555},  // filled before its mode is set
  };
  tempDir t;
  const std::string src = t / "src";
  putFile(src + "/bin/tool", "#!/bin/sh\necho tool\n");
  putFile(src + "/lib/data.txt", "data");
  putFile(src + "/ro-dir/inside.txt", "inside a read-only directory");
  for (const auto& c : cases) {
    const std::string p = src + "/" + c.rel;
    if (c.dir) {
      mkdir(p.c_str(), 0700);
    } else if (access(p.c_str(), F_OK) != 0) {
      putFile(p, c.rel);
    }
  }
  // Modes set leaves first, so that the directories stay writable until then.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) ASSERT_EQ(chmod((src + "/" + it->rel).c_str(), it->mode), 0);
  const struct timespec old[2] = {{1000000000, 0}, {499162500, 123456789}};  // 1985-10-26 08:15
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/bin/tool").c_str(), old, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/empty-dir").c_str(), old, 0), 0);
  const mode_t mask = umask(022);  // the copy sets modes the mask would take bits away from
  const error err = copyTree(src, t / "dst", src);
  umask(mask);
  ASSERT_OK(err);
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat((t / ("dst/" + c.rel)).c_str(), &st), 0) << c.rel;
    EXPECT_EQ(S_ISDIR(st.st_mode), c.dir) << c.rel;
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.rel << std::oct << " has " << (st.st_mode & 07777);
  }
  for (const char* rel : {"bin/tool", "empty-dir"}) {
    struct stat st;
    ASSERT_EQ(stat((t / ("dst/" + std::string(rel))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << rel;
    EXPECT_EQ(st.st_mtim.tv_nsec, old[1].tv_nsec) << rel;
  }
  EXPECT_EQ(getFile(t / "dst/ro-dir/inside.txt"), "inside a read-only directory");
  EXPECT_EQ(test::shellOutput("'" + (t / "dst/bin/tool") + "'"), "tool");
}

TEST(CopyTreeTest, singleFileAndMissingParents) {
  tempDir t;
  putFile(t / "f", "one file");
  ASSERT_OK(copyTree(t / "f", t / "x/y/f", t.path));
  EXPECT_EQ(getFile(t / "x/y/f"), "one file");
  putFile(t / "f", "new");
  ASSERT_OK(copyTree(t / "f", t / "x/y/f", t.path));  // truncates the old copy
  EXPECT_EQ(getFile(t / "x/y/f"), "new");
}

TEST(CopyTreeTest, missingSourceFails) {
  tempDir t;
  const error err = copyTree(t / "nope", t / "dst", t.path);
  ASSERT_TRUE(err);
  EXPECT_EQ(test::textOf(err), "lstat " + (t / "nope") + ": no such file or directory");
  EXPECT_NE(access((t / "dst").c_str(), F_OK), 0);
}

TEST(CopyTreeTest, linksAreCopiedAsLinksWhereverTheyLeadAndNeverFollowed) {
  tempDir t, outside;
  putFile(outside / "secret", "host file");
  putFile(t / "tree/src/real.txt", "inside");
  putFile(t / "tree/other.txt", "in tree, outside src");
  putFile(t / "tree/src/d/x", "x");
  const std::string src = t / "tree/src";
  ASSERT_EQ(symlink("real.txt", (src + "/link-in").c_str()), 0);
  ASSERT_EQ(symlink("../other.txt", (src + "/link-up").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), (src + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), (src + "/link-out-dir").c_str()), 0);
  ASSERT_EQ(symlink("d", (src + "/link-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
  ASSERT_OK(copyTree(src, t / "dst", t / "tree"));
  EXPECT_EQ(listing(t / "dst"), "d/\nd/x=x\ndangling@nowhere\nlink-dir@d\nlink-in@real.txt\nlink-out@" +
                                    (outside / "secret") + "\nlink-out-dir@" + outside.path +
                                    "\nlink-up@../other.txt\nreal.txt=inside\n");
  // Nothing was read or written through the links that lead out.
  EXPECT_EQ(listing(outside.path), "secret=host file\n");

  // Copied again onto the copy: links and files in the way give way to the links.
  ASSERT_EQ(unlink((t / "dst/link-in").c_str()), 0);
  putFile(t / "dst/link-in", "a file in the way");
  ASSERT_EQ(unlink((t / "dst/link-up").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (t / "dst/link-up").c_str()), 0);
  ASSERT_OK(copyTree(src, t / "dst", t / "tree"));
  EXPECT_EQ(listing(t / "dst"), "d/\nd/x=x\ndangling@nowhere\nlink-dir@d\nlink-in@real.txt\nlink-out@" +
                                    (outside / "secret") + "\nlink-out-dir@" + outside.path +
                                    "\nlink-up@../other.txt\nreal.txt=inside\n");
}

TEST(CopyTreeTest, sourceThatIsALinkOutsideOrToADirectoryFails) {
  tempDir t, outside;
  putFile(outside / "secret", "host file");
  putFile(t / "src/d/x", "x");
  ASSERT_EQ(symlink((outside / "secret").c_str(), (t / "src/out").c_str()), 0);
  ASSERT_EQ(symlink("d", (t / "src/dlink").c_str()), 0);
  ASSERT_EQ(symlink("d/x", (t / "src/flink").c_str()), 0);
  EXPECT_TRUE(copyTree(t / "src/out", t / "o1", t / "src"));
  EXPECT_TRUE(copyTree(t / "src/dlink", t / "o2", t / "src"));
  EXPECT_NE(access((t / "o1").c_str(), F_OK), 0);
  EXPECT_NE(access((t / "o2").c_str(), F_OK), 0);
  ASSERT_OK(copyTree(t / "src/flink", t / "o3", t / "src"));
  EXPECT_EQ(getFile(t / "o3"), "x");
}

TEST(CopyTreeTest, destinationLinksAreNeverWrittenThrough) {
  tempDir t, outside;
  putFile(outside / "victim", "untouched");
  putFile(t / "cache/f", "cached");
  putFile(t / "cache/sub/g", "cached");
  putFile(t / "work/placeholder", "");
  ASSERT_EQ(symlink((outside / "victim").c_str(), (t / "work/f").c_str()), 0);
  ASSERT_TRUE(copyTree(t / "cache", t / "work", t / "cache"));
  EXPECT_EQ(getFile(outside / "victim"), "untouched");

  // A linked directory on the way to dst, below dstRoot.
  ASSERT_EQ(symlink(outside.path.c_str(), (t / "work/a").c_str()), 0);
  ASSERT_TRUE(copyTree(t / "cache/sub", t / "work/a/sub", t / "cache", t / "work"));
  EXPECT_NE(access((outside / "sub").c_str(), F_OK), 0);
  // dst itself a linked directory.
  ASSERT_EQ(symlink(outside.path.c_str(), (t / "work/sub").c_str()), 0);
  ASSERT_TRUE(copyTree(t / "cache/sub", t / "work/sub", t / "cache", t / "work"));
  EXPECT_NE(access((outside / "g").c_str(), F_OK), 0);
  // Outside dstRoot altogether.
  EXPECT_TRUE(copyTree(t / "cache/sub", t / "elsewhere/sub", t / "cache", t / "work"));
  // Inside, with missing parents.
  ASSERT_OK(copyTree(t / "cache/sub", t / "work/p/q/sub", t / "cache", t / "work"));
  EXPECT_EQ(getFile(t / "work/p/q/sub/g"), "cached");
}

}  // namespace
}  // namespace fx
