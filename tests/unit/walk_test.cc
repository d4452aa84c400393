/*
 * Builds small trees on the real file system and checks which entries walkTree visits, in what
 * order, and with what kind and size. Most tests fill a fileTree, let walkAll record the visits,
 * and compare the relative paths taken out by rels. The callback's return value steers the walk,
 * so walkAll can pass on a test's own decision. The unreadable directory needs a separate walk
 * under another user.
 */
#include "platform/files/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace fx {
namespace {

// Files and directories made below a fresh temporary directory.
struct fileTree {
  // Must stay above root, which is initialized from it in declaration order.
  test::tempDir tmp{"fx-walk-"};
  const std::string root = tmp.path;
  // The parent directory has to exist already, so tests call dir first. The stream is a temporary,
  // closed at the end of the statement, so the data is in the file before a walk reads its size.
  void file(const std::string& rel, const std::string& data = "x") {
    std::ofstream(root + "/" + rel, std::ios::binary) << data;
  }
  void dir(const std::string& rel) { mkdir((root + "/" + rel).c_str(), 0755); }
};

struct visited {
  std::string rel;
  fileKind kind;
  int64_t size;
};

// Each entry is recorded before also decides, so the entry that skips or stops the walk is still
// in the list. Without also the walk runs to its end. The root must be given without a trailing
// slash, or the path check on the entries below it fails.
std::vector<visited> walkAll(const std::string& root,
                             const std::function<walkAction(const walkEntry&)>& also = nullptr) {
  std::vector<visited> out;
  walkTree(root, [&](const walkEntry& e) {
    out.push_back({e.relPath, e.kind, e.size});
    EXPECT_EQ(e.path, e.relPath.empty() ? root : root + "/" + e.relPath);
    return also ? also(e) : walkAction::proceed;
  });
  return out;
}

std::vector<std::string> rels(const std::vector<visited>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.rel);
  return out;
}

// Names are ordered within their directory, not as whole paths: everything below b comes before
// b.txt, although '.' (0x2E) sorts before '/' (0x2F). Bytes compare as unsigned, otherwise 0xC3
// would be negative and come first.
TEST(WalkTreeTest, visitsPreOrderInByteOrder) {
  fileTree t;
  t.file("a.txt", "hello");
  t.file("B.txt");
  t.file(".hidden");
  t.dir("b");
  t.file("b/z");
  t.dir("b/c");
  t.file("b/c/d");
  t.file("b.txt");
  t.file("_u");
  t.file("\xc3\xa9");  // a byte above 0x7f sorts after every ASCII name
  auto v = walkAll(t.root);
  EXPECT_EQ(rels(v), (std::vector<std::string>{"", ".hidden", "B.txt", "_u", "a.txt", "b", "b/c", "b/c/d", "b/z",
                                               "b.txt", "\xc3\xa9"}));
  EXPECT_EQ(v[0].kind, fileKind::directory);
  EXPECT_EQ(v[4].kind, fileKind::regular);
  EXPECT_EQ(v[4].size, 5);
  EXPECT_EQ(v[5].kind, fileKind::directory);
}

TEST(WalkTreeTest, rootEntryCarriesItsOwnName) {
  fileTree t;
  std::string name;
  // Calls walkTree directly because of the trailing slash, which the reported path must not have.
  // Stopping at the root leaves its name as the last one stored.
  walkTree(t.root + "/", [&](const walkEntry& e) {
    name = std::string(e.name);
    EXPECT_EQ(e.path, t.root);
    return walkAction::stop;
  });
  EXPECT_EQ(name, t.root.substr(t.root.rfind('/') + 1));
}

TEST(WalkTreeTest, skipDirAndStop) {
  fileTree t;
  t.dir("a");
  t.file("a/x");
  t.dir("b");
  t.file("b/y");
  t.file("c");
  // Skipping leaves out a/x but not a itself, and the walk goes on with the siblings. Stopping at
  // y below also drops c.
  auto v = walkAll(t.root,
                   [](const walkEntry& e) { return e.name == "a" ? walkAction::skipDir : walkAction::proceed; });
  EXPECT_EQ(rels(v), (std::vector<std::string>{"", "a", "b", "b/y", "c"}));
  v = walkAll(t.root, [](const walkEntry& e) { return e.name == "y" ? walkAction::stop : walkAction::proceed; });
  EXPECT_EQ(rels(v), (std::vector<std::string>{"", "a", "a/x", "b", "b/y"}));
}

TEST(WalkTreeTest, linksAreReportedNotFollowed) {
  fileTree t;
  t.dir("real");
  t.file("real/f");
  ASSERT_EQ(symlink("real", (t.root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (t.root + "/dangling").c_str()), 0);
  auto v = walkAll(t.root);
  EXPECT_EQ(rels(v), (std::vector<std::string>{"", "dangling", "link", "real", "real/f"}));
  EXPECT_EQ(v[1].kind, fileKind::symlink);
  EXPECT_EQ(v[2].kind, fileKind::symlink);
  // The size is the length of the target text "real", not that of the directory it names.
  EXPECT_EQ(v[2].size, 4);  // lstat: the link's own size

  // A root that is a link to a directory is not entered either.
  v = walkAll(t.root + "/link");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].kind, fileKind::symlink);
}

// The visited relative paths joined by "|", from a walk by a user that is not root (root lists any
// directory).
std::string walkUnprivileged(const std::string& root) {
  return test::runUnprivileged([&] {
    std::string out;
    walkTree(root, [&](const walkEntry& e) {
      out += e.relPath + "|";
      return walkAction::proceed;
    });
    return out;
  });
}

TEST(WalkTreeTest, unreadableDirectoryIsVisitedButNotEntered) {
  fileTree t;
  // The other user must be able to list the root, or the walk would never get to locked.
  chmod(t.root.c_str(), 0755);
  t.dir("locked");
  t.file("locked/x");
  t.file("z");
  chmod((t.root + "/locked").c_str(), 0);
  // The first bar follows the root's empty path. A missing locked/x shows that the directory was
  // not entered, and z that the walk went on after it.
  EXPECT_EQ(walkUnprivileged(t.root), "|locked|z|");
}

// A size of -1 keeps a missing root apart from an empty file, whose size is 0.
TEST(WalkTreeTest, missingRootIsVisitedOnceWithKindNone) {
  auto v = walkAll("/nonexistent-fx-root");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].kind, fileKind::none);
  EXPECT_EQ(v[0].size, -1);
}

}  // namespace
}  // namespace fx
