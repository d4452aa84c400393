#include "workspace/cache_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fx {
namespace {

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

TEST(safeSubPath, posixStyle) {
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

TEST(safeSubPath, windowsStyle) {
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

TEST(safeSubPath, windowsRootThatIsABareUncHost) {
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

TEST(safeSubPath, windowsRootOfParentsOnly) {
  // The ".." of a drive-relative path would survive cleaning and climb out of a root like "..".
  checkTable(pathStyle::windows, "../",
             {
                 {"C:..\\..\\..\\x", false, ""},
                 {"C:2/..\\..\\x", false, ""},
                 {"x", true, "..\\x"},
             });
}

TEST(safeSubPath, hostStyleMatchesPosixHere) {
  EXPECT_EQ(safeSubPath("/w/src", "a/../b").path, "/w/src/b");
  EXPECT_FALSE(safeSubPath("/w/src", "..").ok);
}

struct tempDir {
  std::string root;
  tempDir() {
    char tmpl[] = "/tmp/fx-copy-XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~tempDir() { (void)std::system(("rm -rf '" + root + "'").c_str()); }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  void file(const std::string& rel, const std::string& data) {
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1))
      mkdir(at(rel.substr(0, i)).c_str(), 0755);
    std::ofstream(at(rel), std::ios::binary) << data;
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
    else out += "=" + readAll(root + "/" + rel);
    out += "\n";
  }
  if (p) pclose(p);
  return out;
}

TEST(copyTree, copiesNestedTreesEmptyDirectoriesAndMerges) {
  tempDir t;
  t.file("src/a/b/c.txt", "deep");
  t.file("src/top", "top");
  mkdir(t.at("src/empty").c_str(), 0755);
  std::string big(300000, 'q');
  big[1234] = '\0';
  t.file("src/a/big.bin", big);
  t.file("dst/keep", "kept");
  t.file("dst/top", "old content that is longer");
  ASSERT_FALSE(copyTree(t.at("src"), t.at("dst"), t.at("src")));
  EXPECT_EQ(listing(t.at("dst")),
            "a/\na/b/\na/b/c.txt=deep\na/big.bin=" + big + "\nempty/\nkeep=kept\ntop=top\n");
  struct stat st;
  ASSERT_EQ(stat(t.at("dst/top").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(copyTree, singleFileAndMissingParents) {
  tempDir t;
  t.file("f", "one file");
  ASSERT_FALSE(copyTree(t.at("f"), t.at("x/y/f"), t.root));
  EXPECT_EQ(readAll(t.at("x/y/f")), "one file");
  t.file("f", "new");
  ASSERT_FALSE(copyTree(t.at("f"), t.at("x/y/f"), t.root));  // truncates the old copy
  EXPECT_EQ(readAll(t.at("x/y/f")), "new");
}

TEST(copyTree, missingSourceFails) {
  tempDir t;
  const error err = copyTree(t.at("nope"), t.at("dst"), t.root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text, "lstat " + t.at("nope") + ": no such file or directory");
  EXPECT_NE(access(t.at("dst").c_str(), F_OK), 0);
}

TEST(copyTree, linksInsideAreCopiedAsFilesOthersPassedOver) {
  tempDir t, outside;
  outside.file("secret", "host file");
  t.file("tree/src/real.txt", "inside");
  t.file("tree/other.txt", "in tree, outside src");
  t.file("tree/src/d/x", "x");
  const std::string src = t.at("tree/src");
  ASSERT_EQ(symlink("real.txt", (src + "/link-in").c_str()), 0);
  ASSERT_EQ(symlink("../other.txt", (src + "/link-up").c_str()), 0);
  ASSERT_EQ(symlink(outside.at("secret").c_str(), (src + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink("d", (src + "/link-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
  ASSERT_FALSE(copyTree(src, t.at("dst"), t.at("tree")));
  EXPECT_EQ(listing(t.at("dst")), "d/\nd/x=x\nlink-in=inside\nlink-up=in tree, outside src\nreal.txt=inside\n");

  // With the source itself as the bound, the link that climbs out of it is passed over too.
  ASSERT_FALSE(copyTree(src, t.at("dst2"), src));
  EXPECT_EQ(listing(t.at("dst2")), "d/\nd/x=x\nlink-in=inside\nreal.txt=inside\n");
}

TEST(copyTree, sourceThatIsALinkOutsideOrToADirectoryFails) {
  tempDir t, outside;
  outside.file("secret", "host file");
  t.file("src/d/x", "x");
  ASSERT_EQ(symlink(outside.at("secret").c_str(), t.at("src/out").c_str()), 0);
  ASSERT_EQ(symlink("d", t.at("src/dlink").c_str()), 0);
  ASSERT_EQ(symlink("d/x", t.at("src/flink").c_str()), 0);
  EXPECT_TRUE(copyTree(t.at("src/out"), t.at("o1"), t.at("src")));
  EXPECT_TRUE(copyTree(t.at("src/dlink"), t.at("o2"), t.at("src")));
  EXPECT_NE(access(t.at("o1").c_str(), F_OK), 0);
  EXPECT_NE(access(t.at("o2").c_str(), F_OK), 0);
  ASSERT_FALSE(copyTree(t.at("src/flink"), t.at("o3"), t.at("src")));
  EXPECT_EQ(readAll(t.at("o3")), "x");
}

TEST(copyTree, destinationLinksAreNeverWrittenThrough) {
  tempDir t, outside;
  outside.file("victim", "untouched");
  t.file("cache/f", "cached");
  t.file("cache/sub/g", "cached");
  t.file("work/placeholder", "");
  ASSERT_EQ(symlink(outside.at("victim").c_str(), t.at("work/f").c_str()), 0);
  ASSERT_TRUE(copyTree(t.at("cache"), t.at("work"), t.at("cache")));
  EXPECT_EQ(readAll(outside.at("victim")), "untouched");

  // A linked directory on the way to dst, below dstRoot.
  ASSERT_EQ(symlink(outside.root.c_str(), t.at("work/a").c_str()), 0);
  ASSERT_TRUE(copyTree(t.at("cache/sub"), t.at("work/a/sub"), t.at("cache"), t.at("work")));
  EXPECT_NE(access(outside.at("sub").c_str(), F_OK), 0);
  // dst itself a linked directory.
  ASSERT_EQ(symlink(outside.root.c_str(), t.at("work/sub").c_str()), 0);
  ASSERT_TRUE(copyTree(t.at("cache/sub"), t.at("work/sub"), t.at("cache"), t.at("work")));
  EXPECT_NE(access(outside.at("g").c_str(), F_OK), 0);
  // Outside dstRoot altogether.
  EXPECT_TRUE(copyTree(t.at("cache/sub"), t.at("elsewhere/sub"), t.at("cache"), t.at("work")));
  // Inside, with missing parents.
  ASSERT_FALSE(copyTree(t.at("cache/sub"), t.at("work/p/q/sub"), t.at("cache"), t.at("work")));
  EXPECT_EQ(readAll(t.at("work/p/q/sub/g")), "cached");
}

}  // namespace
}  // namespace fx
