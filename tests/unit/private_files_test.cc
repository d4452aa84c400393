// The agent's state files on the host's own file system (these run on Windows as well): the lock, the
// whole-file replacement, the missing test, and owner-only access.
#include "platform/files/private_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/files.h"
#include "platform/text/paths.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
  std::string s;
  if (readFile(path, s)) return "<unreadable>";
  return s;
}

// A lock taken is held: a second open of the same file (as another agent would make) finds it busy,
// another file is free.
TEST(PrivateFilesTest, ALockIsHeldAgainstEveryOtherOpen) {
  // Not a tempDir: the locks are held for the life of this process, and on Windows a folder with an
  // open file in it cannot be removed before that. It is removed where it can be.
  std::string dirPath;
  ASSERT_OK(makeTempDir("fx-lock-", dirPath));
  struct removeWhereItCan {
    std::string path;
    ~removeWhereItCan() { (void)removeTree(path); }
  } later{dirPath};
  const std::string lock = joinPath(dirPath, "agent.lock");
  bool busy = true;
  ASSERT_OK(lockForLife(lock, busy));
  EXPECT_FALSE(busy);
  error again = lockForLife(lock, busy);
  EXPECT_TRUE(again);
  EXPECT_TRUE(busy) << again.text;
  EXPECT_NE(again.text.find(lock), std::string::npos) << again.text;
  ASSERT_OK(lockForLife(joinPath(dirPath, "other.lock"), busy));
  EXPECT_FALSE(busy);
  pathAccess a;
  ASSERT_OK(accessOf(lock, a));
  EXPECT_FALSE(a.othersMayRead || a.othersMayWrite) << a.mode;
}

// The new text replaces the old whole, owner-only; what a stop halfway left at the temporary name is
// not in the way, and a path that cannot take a file keeps what it was.
TEST(PrivateFilesTest, AReplacedFileHoldsTheWholeNewText) {
  test::tempDir dir;
  const std::string path = dir / "agent.token";
  ASSERT_OK(replaceFileWhole(path, "first"));
  EXPECT_EQ(contentOf(path), "first");
  std::ofstream(path + ".tmp") << "half a tok";
  ASSERT_OK(replaceFileWhole(path, "second, longer"));
  EXPECT_EQ(contentOf(path), "second, longer");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  pathAccess a;
  ASSERT_OK(accessOf(path, a));
  EXPECT_FALSE(a.othersMayRead || a.othersMayWrite) << a.mode;

  const std::string folder = dir / "a-folder";
  fs::create_directories(folder + "/inside");
  EXPECT_TRUE(replaceFileWhole(folder, "x"));
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
  EXPECT_FALSE(fs::exists(folder + ".tmp"));
}

TEST(PrivateFilesTest, MissingIsNothingThereAtAll) {
  test::tempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "folder");
  EXPECT_TRUE(pathMissing(dir / "nothing"));
  EXPECT_TRUE(pathMissing(dir / "no-folder/nothing"));
  EXPECT_FALSE(pathMissing(dir / "file"));
  EXPECT_FALSE(pathMissing(dir / "folder"));
  ASSERT_OK(removeEmptyDir(dir / "folder"));
  EXPECT_TRUE(pathMissing(dir / "folder"));
  fs::create_directories(dir / "full/x");
  EXPECT_TRUE(removeEmptyDir(dir / "full"));
  EXPECT_FALSE(pathMissing(dir / "full/x"));
}

// What the agent makes owner-only reads so; restrictToOwner takes others' access away again.
TEST(PrivateFilesTest, RestrictToOwnerTakesOthersAccessAway) {
  test::tempDir dir;
  const std::string file = dir / "f";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read | fs::perms::others_write);
  ASSERT_OK(restrictToOwner(file, false));
  pathAccess a;
  ASSERT_OK(accessOf(file, a));
  EXPECT_TRUE(a.ownedByUser);
  EXPECT_FALSE(a.othersMayRead || a.othersMayWrite) << a.mode;
  ASSERT_OK(makeDirs(dir / "private", 0700));
  ASSERT_OK(accessOf(dir / "private", a));
  EXPECT_FALSE(a.othersMayWrite) << a.mode;
  EXPECT_TRUE(accessOf(dir / "nothing", a));
}

}  // namespace
}  // namespace fx
