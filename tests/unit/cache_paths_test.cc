#include "workspace/cache_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/expect_ok.h"
#include "support/recording_plane.h"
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
                 {"\\\x17" "Cc:", false, ""},
                 {"x/../ab:c", false, ""},  // cleaned to ".\\ab:c": "." would be the share
             });
  EXPECT_FALSE(safeSubPath(pathStyle::windows, std::string("\\\\h\x01" "Ce", 6), "\\\x17" "Cc:").ok);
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

// "rel kind [content]" lines for the tree at root, in sorted pre-order (find's order sorted).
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
    if (S_ISDIR(st.st_mode)) out += "/";
    else if (S_ISLNK(st.st_mode)) out += "@";
    else out += "=" + getFile(root + "/" + rel);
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
  EXPECT_EQ(listing(t / "dst"),
            "a/\na/b/\na/b/c.txt=deep\na/big.bin=" + big + "\nempty/\nkeep=kept\ntop=top\n");
  struct stat st;
  ASSERT_EQ(stat((t / "dst/top").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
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
  EXPECT_EQ(err.text, "lstat " + (t / "nope") + ": no such file or directory");
  EXPECT_NE(access((t / "dst").c_str(), F_OK), 0);
}

TEST(CopyTreeTest, linksInsideAreCopiedAsFilesOthersPassedOver) {
  tempDir t, outside;
  putFile(outside / "secret", "host file");
  putFile(t / "tree/src/real.txt", "inside");
  putFile(t / "tree/other.txt", "in tree, outside src");
  putFile(t / "tree/src/d/x", "x");
  const std::string src = t / "tree/src";
  ASSERT_EQ(symlink("real.txt", (src + "/link-in").c_str()), 0);
  ASSERT_EQ(symlink("../other.txt", (src + "/link-up").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), (src + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink("d", (src + "/link-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
  ASSERT_OK(copyTree(src, t / "dst", t / "tree"));
  EXPECT_EQ(listing(t / "dst"), "d/\nd/x=x\nlink-in=inside\nlink-up=in tree, outside src\nreal.txt=inside\n");

  // With the source itself as the bound, the link that climbs out of it is passed over too.
  ASSERT_OK(copyTree(src, t / "dst2", src));
  EXPECT_EQ(listing(t / "dst2"), "d/\nd/x=x\nlink-in=inside\nreal.txt=inside\n");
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
