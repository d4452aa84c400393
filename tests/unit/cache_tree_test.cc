// The cache's tree moves and syncs on real trees: a sync makes of an existing tree what a fresh copy
// would be, and never follows a link on either side.
#include "platform/files/move_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/expect_ok.h"
#include "support/recording_plane.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"
#include "workspace/cache_paths.h"

namespace fx {
namespace {

using test::getFile;
using test::putFile;
using test::shellOutput;
using test::tempDir;

// "path|kind|mode|mtime|target" of every entry below root, sorted, then every file's bytes.
std::string describe(const std::string& root) {
  // Sorting by byte value makes the order the same in any locale. The times are part of the text,
  // so two trees compare equal only if their modification times match as well.
  std::string out = shellOutput("cd '" + root + "' && find . -mindepth 1 -printf '%P|%y|%m|%T@|%l\\n' | LC_ALL=C sort");
  // The names travel separated by NUL bytes, so blanks or newlines in them do no harm, and xargs
  // runs nothing when there are no files. Each file's name is printed before its bytes, which ties
  // a difference to a file.
  out += "\n" +
         shellOutput("cd '" + root +
                     "' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r -n1 sh -c 'echo \"$0:\"; cat \"$0\"'");
  return out;
}

ino_t inodeOf(const std::string& path) {
  // lstat gives the inode of a link itself, not of its target. The struct starts zeroed, so a path
  // that cannot be read gives 0.
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_ino;
}

// One pair of starting trees; what the sync must produce is not listed but taken from a fresh copy
// of src.
struct syncCase {
  std::string name;
  std::string src;   // shell commands run in the source tree ($OUT: a folder outside both trees)
  std::string dst;   // and in the tree that is brought level with it
  std::string kept;  // a file of dst whose inode the sync keeps (nothing rewritten), or ""
};

// Where a kept file is named, the sync may adjust its mode and time but must not write a new file.
// "content differs, size the same" has 5 bytes on both sides, so size alone cannot decide. In the
// case of a file with another name, dst's f shares its inode with a twin outside, so even a chmod
// in place would change the twin; the file has to be replaced.
const std::vector<syncCase> syncCases = {
    {"identical trees", "mkdir -p a/b && echo x > a/b/f && ln -s b/f a/l && touch -d @1000 a/b/f",
     "mkdir -p a/b && echo x > a/b/f && ln -s b/f a/l && touch -d @1000 a/b/f", "a/b/f"},
    {"content differs, size the same", "echo aaaa > f", "echo bbbb > f", ""},
    {"size differs", "echo aaaa > f", "echo bb > f", ""},
    {"files and folders that only dst holds", "echo x > keep",
     "echo x > keep && mkdir -p extra/x && echo y > extra/x/y && echo z > z", "keep"},
    {"files and folders that only src holds", "mkdir -p new/dir empty && echo f > new/dir/f", "", ""},
    {"a file becomes a folder", "mkdir p && echo 1 > p/q", "echo p > p", ""},
    {"a folder becomes a file", "echo p > p", "mkdir p && echo 1 > p/q", ""},
    {"a link changes its target", "ln -s t1 l", "ln -s t2 l", ""},
    {"a file becomes a link and a link a file", "ln -s f2 f1 && echo 2 > f2", "echo 1 > f1 && ln -s f1 f2", ""},
    {"a folder becomes a link out of the tree", "ln -s \"$OUT\" d", "mkdir d && echo inner > d/inner", ""},
    {"a link out of the tree becomes a folder", "mkdir d && echo inner > d/inner", "ln -s \"$OUT\" d", ""},
    {"mode and time differ", "echo x > f && chmod 755 f && touch -d @1000 f", "echo x > f && chmod 644 f", "f"},
    {"set-id bits never come over", "echo x > f && chmod 4755 f && mkdir g && chmod 2755 g", "echo x > f && mkdir g",
     "f"},
    {"a file with another name is replaced, never changed in place", "echo x > f && chmod 700 f",
     "echo x > f && chmod 644 f && ln f \"$OUT/twin\"", ""},
    {"a read-only folder", "mkdir ro && echo new > ro/f && echo n > ro/g && chmod 555 ro",
     "mkdir ro && echo old > ro/f && chmod 555 ro", ""},
    {"a FIFO in src is not kept", "mkfifo p", "echo x > p", ""},
    {"a FIFO in dst goes", "echo x > f", "echo x > f && mkfifo p", "f"},
};

TEST(SyncTreeTest, MakesOfAnExistingTreeWhatAFreshCopyWouldBe) {
  for (const auto& c : syncCases) {
    tempDir t, out;
    putFile(out / "outside.txt", "outside");
    const std::string src = t / "src", dst = t / "dst", fresh = t / "fresh";
    shellOutput("mkdir -p '" + src + "' '" + dst + "'");
    // The colon is the shell's command that does nothing; it completes the "&&" chain when a case
    // leaves its tree empty.
    shellOutput("cd '" + src + "' && OUT='" + out.path + "' && " + (c.src.empty() ? ":" : c.src));
    shellOutput("cd '" + dst + "' && OUT='" + out.path + "' && " + (c.dst.empty() ? ":" : c.dst));
    // Taken after both set-ups, because one case links a file of dst into the outside folder.
    const std::string outsideBefore = describe(out.path);
    // Read before the sync; 0 stands for a case that names no file to keep.
    const ino_t kept = c.kept.empty() ? 0 : inodeOf(dst + "/" + c.kept);
    // The fresh copy is the yardstick: copyTree makes it from the same source, and the synced tree
    // must then be described by the same text.
    ASSERT_OK(copyTree(src, fresh, src)) << c.name;
    const error err = syncTree(src, dst, src);
    EXPECT_FALSE(err) << c.name << ": " << test::textOf(err);
    EXPECT_EQ(describe(dst), describe(fresh)) << c.name;
    EXPECT_EQ(describe(out.path), outsideBefore) << c.name << ": the sync changed something outside the tree";
    if (kept) {
      EXPECT_EQ(inodeOf(dst + "/" + c.kept), kept) << c.name << ": " << c.kept << " was rewritten";
    }
  }
}

TEST(SyncTreeTest, SingleFilesAndTreesOfAnotherKind) {
  tempDir t;
  putFile(t / "src/a.txt", "new content");
  putFile(t / "spare/x", "old");
  ASSERT_OK(syncTree(t / "src/a.txt", t / "spare/x", t / "src"));
  EXPECT_EQ(getFile(t / "spare/x"), "new content");

  putFile(t / "dir/f", "f");
  // A folder onto a file, a file onto a folder and a link as the source: each gives an error, and
  // the checks at the end show that both targets kept their content.
  EXPECT_TRUE(syncTree(t / "dir", t / "spare/x", t.path));
  EXPECT_TRUE(syncTree(t / "src/a.txt", t / "dir", t.path));
  ASSERT_EQ(symlink("a.txt", (t / "src/link").c_str()), 0);
  EXPECT_TRUE(syncTree(t / "src/link", t / "spare/x", t.path));
  EXPECT_EQ(getFile(t / "spare/x"), "new content");
  EXPECT_EQ(getFile(t / "dir/f"), "f");
}

TEST(MoveTreeTest, MovesIntoMissingParentsAndNeverThroughALink) {
  tempDir t, out;
  putFile(t / "work/src/dep/a/f", "f");
  // A rename keeps the inode and a copy would get a new one, so the comparison after the move
  // tells the two apart.
  const ino_t ino = inodeOf(t / "work/src/dep/a/f");
  // Neither the cache folder nor p/x below it exists yet, so the move has to make the parents
  // first.
  ASSERT_OK(moveTree(t / "work/src/dep", t / "cache/p/x/dep", t / "cache"));
  EXPECT_EQ(inodeOf(t / "cache/p/x/dep/a/f"), ino);
  EXPECT_NE(access((t / "work/src/dep").c_str(), F_OK), 0);

  // dst taken, src a link, a link on the way to dst: nothing moves.
  putFile(t / "work/src/other/g", "g");
  EXPECT_TRUE(moveTree(t / "work/src/other", t / "cache/p/x/dep", t / "cache"));
  ASSERT_EQ(symlink("other", (t / "work/src/link").c_str()), 0);
  EXPECT_TRUE(moveTree(t / "work/src/link", t / "cache/p/link", t / "cache"));
  ASSERT_EQ(symlink(out.path.c_str(), (t / "cache/p/out").c_str()), 0);
  EXPECT_TRUE(moveTree(t / "work/src/other", t / "cache/p/out/other", t / "cache"));
  EXPECT_EQ(getFile(t / "work/src/other/g"), "g");
  // The outside folder was empty from the start, so any name listed here would have come through
  // the link.
  EXPECT_EQ(shellOutput("ls -A '" + out.path + "'"), "");

  // A read-only folder moves too, and keeps its mode.
  ASSERT_EQ(chmod((t / "work/src/other").c_str(), 0555), 0);
  // A folder that goes to another parent has its ".." entry changed, for which Linux asks write
  // permission on the folder itself. Mode 0555 withholds that from a user other than root, so a
  // plain rename would not do.
  ASSERT_OK(moveTree(t / "work/src/other", t / "cache/p/ro", t / "cache"));
  struct stat st {};
  ASSERT_EQ(lstat((t / "cache/p/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST(MoveTreeTest, ExchangeSwapsTwoEntries) {
  tempDir t;
  putFile(t / "root/a/f", "tree");
  putFile(t / "root/..spare/b", "file");
  // A folder and a file change places, so the two sides need not be of the same kind.
  ASSERT_OK(exchangeTrees(t / "root/..spare/b", t / "root/a", t / "root"));
  EXPECT_EQ(getFile(t / "root/..spare/b/f"), "tree");
  EXPECT_EQ(getFile(t / "root/a"), "file");
  // With one side missing the exchange fails, and the other side stays where it was.
  EXPECT_TRUE(exchangeTrees(t / "root/..spare/b", t / "root/missing", t / "root"));
  EXPECT_EQ(getFile(t / "root/..spare/b/f"), "tree");
}

// Whether movableTree(path) holds in a child process that runs as the user uid.
bool movableAs(uid_t uid, const std::string& path) {
  // The change of user cannot be undone within a process, so it happens in a child and the test
  // itself stays root.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit code 3 counts as false for the caller, like 1.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    // _exit leaves without running exit handlers or flushing buffers that were copied from the
    // test process.
    _exit(movableTree(path) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MoveTreeTest, ATreeWithASetIdBitIsNotKeptAsItIs) {
  tempDir t;
  putFile(t / "tree/bin/tool", "#!/bin/sh\n");
  putFile(t / "file", "f");
  EXPECT_TRUE(movableTree(t / "tree"));
  EXPECT_TRUE(movableTree(t / "file"));
  struct bitCase {
    std::string entry;  // given the mode
    mode_t mode;
    std::string top;  // the tree or file that then stays where it is
  };
  // A set-user-id file deep in the tree, a set-group-id folder and a single file: one such bit at
  // any of these places is enough for a refusal.
  for (const auto& c :
       std::vector<bitCase>{{"tree/bin/tool", 04755, "tree"}, {"tree/bin", 02755, "tree"}, {"file", 02644, "file"}}) {
    ASSERT_EQ(chmod((t / c.entry).c_str(), c.mode), 0);
    EXPECT_FALSE(movableTree(t / c.top)) << c.entry;
    // Clears the special bit, 04755 becoming 0755, so that each case and the final check see no
    // bit left by an earlier one.
    ASSERT_EQ(chmod((t / c.entry).c_str(), c.mode & 0777), 0);
  }
  EXPECT_TRUE(movableTree(t / "tree"));
}

TEST(MoveTreeTest, OnlyATreeThatIsTheAgentsOwnCanBeKeptAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of two owners";
  tempDir t;
  putFile(t / "tree/a/f", "f");
  putFile(t / "tree/b", "b");
  // Lets the other user pass through the temporary folder; otherwise the answer would depend on
  // that folder's mode and not on the tree's owner.
  ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
  const uid_t user = 65534;
  EXPECT_TRUE(movableTree(t / "tree"));  // root keeps whatever it finds
  EXPECT_FALSE(movableAs(user, t / "tree"));
  shellOutput("chown -R " + std::to_string(user) + ":" + std::to_string(user) + " '" + (t / "tree") + "'");
  EXPECT_TRUE(movableAs(user, t / "tree"));
  // One file of another owner two levels down must be enough, so the whole tree has to be looked
  // at and not only its top.
  shellOutput("chown 0:0 '" + (t / "tree/a/f") + "'");  // what a root container leaves deep in the tree
  EXPECT_FALSE(movableAs(user, t / "tree"));
}

}  // namespace
}  // namespace fx
