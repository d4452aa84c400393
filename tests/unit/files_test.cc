/*
 * Runs the file helpers against real temporary directories and checks contents, permission bits
 * and exact error texts. Each test builds its own tree, and some also swap the process umask for
 * their duration. Symbolic links are a recurring subject: writing must refuse one in the last
 * place, removal must not pass through them, and the containment check must follow them.
 */
#include "platform/files/files.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fx {
namespace {

using test::tempDir;

// Runs with a permissive umask so that the modes seen are the ones the helpers set.
struct umaskGuard {
  mode_t old;
  // umask() sets the new mask and returns the one it replaced, so this saves and changes in one
  // call. The mask belongs to the whole process and has to be put back for later tests.
  explicit umaskGuard(mode_t m) : old(::umask(m)) {}
  ~umaskGuard() { ::umask(old); }
};

unsigned modeOf(const std::string& p) {
  fileStatus st;
  EXPECT_OK(lstatPath(p, st)) << p;
  return st.mode;
}

TEST(FilesTest, WriteFileOwnerOnlyAlsoForExistingFiles) {
  tempDir t("fx-files-");
  umaskGuard u(0);
  std::string f = t.path + "/agent.token";
  ASSERT_OK(writeFile(f, "secret-token", 0600));
  EXPECT_EQ(modeOf(f), 0600u);
  std::string got;
  ASSERT_OK(readFile(f, got));
  EXPECT_EQ(got, "secret-token");

  // A creation mode has no effect on a file that already exists, so the widened file shows whether
  // writeFile also tightens the mode. The shorter second text shows that old content is cut off.
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  ASSERT_OK(writeFile(f, "short", 0600));
  EXPECT_EQ(modeOf(f), 0600u);
  ASSERT_OK(readFile(f, got));
  EXPECT_EQ(got, "short");
}

TEST(FilesTest, WriteFileRefusesALinkInTheLastPlace) {
  tempDir t("fx-files-");
  std::string target = t.path + "/target", link = t.path + "/link";
  ASSERT_OK(writeFile(target, "keep", 0644));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(test::textOf(writeFile(link, "x", 0600)), "open " + link + ": too many levels of symbolic links");
  std::string got;
  ASSERT_OK(readFile(target, got));
  EXPECT_EQ(got, "keep");
  EXPECT_EQ(modeOf(target), 0644u);
}

TEST(FilesTest, ReadFileRoundTripAndErrors) {
  tempDir t("fx-files-");
  std::string f = t.path + "/bin";
  // The explicit length keeps the zero byte; without it the string would end after the first
  // letter.
  std::string data("a\0b\xff\n", 5);
  ASSERT_OK(writeFile(f, data, 0644));
  std::string got;
  ASSERT_OK(readFile(f, got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(test::textOf(readFile(t.path + "/missing", got)), "open " + t.path + "/missing: no such file or directory");
  // A directory can be opened for reading, so the failure comes one step later and the text starts
  // with read, not open.
  EXPECT_EQ(test::textOf(readFile(t.path, got)), "read " + t.path + ": is a directory");
  EXPECT_EQ(test::textOf(readFile(f + "/x", got)), "open " + f + "/x: not a directory");
}

TEST(FilesTest, MakeDirsOwnerOnly) {
  tempDir t("fx-files-");
  umaskGuard u(0022);
  std::string d = t.path + "/state/work/b1";
  ASSERT_OK(makeDirs(d, 0700));
  EXPECT_EQ(modeOf(t.path + "/state"), 0700u);
  EXPECT_EQ(modeOf(t.path + "/state/work"), 0700u);
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_OK(makeDirs(d, 0700));         // existing: no error
  EXPECT_OK(makeDirs(d + "//", 0700));  // trailing separators
  ASSERT_OK(writeFile(t.path + "/file", "", 0600));
  // The system's mkdir alone would report that the path exists; the expected text shows that the
  // helper looks at what is there.
  EXPECT_EQ(test::textOf(makeDirs(t.path + "/file", 0700)), "mkdir " + t.path + "/file: not a directory");
  EXPECT_TRUE(makeDirs(t.path + "/file/sub", 0700));
}

TEST(FilesTest, RemoveTreeNeverFollowsLinks) {
  tempDir t("fx-files-");
  std::string outside = t.path + "/outside", tree = t.path + "/tree";
  ASSERT_OK(makeDirs(outside + "/deep", 0755));
  ASSERT_OK(writeFile(outside + "/deep/keep", "k", 0644));
  ASSERT_OK(makeDirs(tree + "/a/b", 0755));
  ASSERT_OK(writeFile(tree + "/a/b/f", "f", 0644));
  ASSERT_OK(writeFile(tree + "/top", "t", 0444));
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/deep/keep").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (tree + "/dangling").c_str()), 0);
  // Read-only directories, one of them without any access.
  ASSERT_OK(makeDirs(tree + "/ro/inner", 0755));
  ASSERT_OK(writeFile(tree + "/ro/inner/g", "g", 0444));
  // A user other than root cannot list or empty a directory with mode 0, so removeTree has to
  // widen modes on its way down. g is written first because afterwards such a user could not
  // create it.
  ASSERT_EQ(::chmod((tree + "/ro/inner").c_str(), 0), 0);
  ASSERT_EQ(::chmod((tree + "/ro").c_str(), 0555), 0);

  error e = removeTree(tree);
  EXPECT_OK(e);
  EXPECT_FALSE(pathExists(tree));
  EXPECT_TRUE(pathExists(outside + "/deep/keep"));

  // A link given as the tree itself: only the link goes, also when written with a trailing slash.
  std::string link = t.path + "/link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_OK(removeTree(link + "/"));
  fileStatus st;
  EXPECT_TRUE(lstatPath(link, st));
  EXPECT_TRUE(pathExists(outside + "/deep/keep"));

  EXPECT_OK(removeTree(t.path + "/missing"));
  EXPECT_OK(removeTree(outside + "/deep/keep"));  // a single file
  EXPECT_FALSE(pathExists(outside + "/deep/keep"));
  // A path ending in a dot is refused, and the directory must still be there.
  EXPECT_TRUE(removeTree(outside + "/."));
  EXPECT_TRUE(pathExists(outside));
}

TEST(FilesTest, StatWithAndWithoutLinks) {
  tempDir t("fx-files-");
  std::string f = t.path + "/f", l = t.path + "/l";
  ASSERT_OK(writeFile(f, "12345", 0640));
  ASSERT_EQ(::symlink(f.c_str(), l.c_str()), 0);
  fileStatus st;
  ASSERT_OK(statPath(l, st));
  EXPECT_EQ(st.kind, fileKind::regular);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(st.mode, 0640u);
  ASSERT_OK(lstatPath(l, st));
  EXPECT_EQ(st.kind, fileKind::symlink);
  ASSERT_OK(statPath(t.path, st));
  EXPECT_EQ(st.kind, fileKind::directory);
  EXPECT_EQ(test::textOf(statPath(t.path + "/nope", st)), "stat " + t.path + "/nope: no such file or directory");
  EXPECT_EQ(test::textOf(lstatPath(t.path + "/nope", st)), "lstat " + t.path + "/nope: no such file or directory");
  // st held the directory found earlier; a failed lookup has to clear it rather than leave stale
  // facts.
  EXPECT_EQ(st.kind, fileKind::none);
  EXPECT_TRUE(pathExists(l));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  EXPECT_FALSE(pathExists(l));  // a dangling link
}

TEST(FilesTest, ResolvesInside) {
  tempDir t("fx-files-");
  std::string root = t.path + "/root";
  ASSERT_OK(makeDirs(root + "/sub", 0755));
  // rootx shares its first letters with root, so a containment check on bare text prefixes would
  // wrongly accept it.
  ASSERT_OK(makeDirs(t.path + "/rootx", 0755));
  ASSERT_EQ(::symlink(t.path.c_str(), (root + "/up").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (t.path + "/in").c_str()), 0);
  EXPECT_TRUE(resolvesInside(root, root));
  EXPECT_TRUE(resolvesInside(root, root + "/sub"));
  EXPECT_TRUE(resolvesInside(root, root + "/sub/../sub"));
  EXPECT_TRUE(resolvesInside(root, t.path + "/in"));
  EXPECT_TRUE(resolvesInside(t.path + "/in/..", root + "/sub"));
  EXPECT_FALSE(resolvesInside(root, root + "/up"));
  EXPECT_FALSE(resolvesInside(root, t.path + "/rootx"));
  EXPECT_FALSE(resolvesInside(root, root + "/missing"));
  // The root directory already ends in a separator; adding another before comparing would match
  // nothing.
  EXPECT_TRUE(resolvesInside("/", root));

  std::string out;
  ASSERT_OK(resolvePath(root + "/up/root/./sub", out));
  std::string real;
  // The temporary directory may itself lie behind a link, so the expected path is built from the
  // resolved root.
  ASSERT_OK(resolvePath(root, real));
  EXPECT_EQ(out, real + "/sub");
  EXPECT_EQ(test::textOf(resolvePath(root + "/missing", out)),
            "realpath " + root + "/missing: no such file or directory");
}

TEST(FilesTest, MakeTempDir) {
  std::string a, b;
  ASSERT_OK(makeTempDir("fx-t-", a));
  ASSERT_OK(makeTempDir("fx-t-", b));
  EXPECT_NE(a, b);
  EXPECT_EQ(modeOf(a), 0700u);
  EXPECT_NE(a.find("/fx-t-"), std::string::npos);
  EXPECT_OK(removeTree(a));
  EXPECT_OK(removeTree(b));
  // The prefix has to fit in a single path component, so one with a separator is refused.
  EXPECT_TRUE(makeTempDir("a/b", a));
}

}  // namespace
}  // namespace fx
