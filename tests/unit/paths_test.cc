/*
 * Checks the path functions against tables of inputs and expected results, for the POSIX and the
 * Windows rules alike. The style is an argument to the functions, so Windows paths are tested on a
 * POSIX host without touching a file system. Cleaning is the base of much of the rest: joined
 * paths and directory names are expected in cleaned form, and volume prefixes such as a drive or a
 * UNC share limit how far ".." can climb. The last test covers a separate question, which Windows
 * reparse tags count as links.
 */
#include "platform/text/paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/files/files.h"

namespace fx {
namespace {

// Short names keep the table rows below readable.
constexpr auto P = pathStyle::posix;
constexpr auto W = pathStyle::windows;

struct pair {
  const char* in;
  const char* want;
};

// The overloads without a style use the host's, so these expectations hold only where the tests
// run on a POSIX system.
TEST(PathsTest, HostStyleIsPosixHere) {
  EXPECT_EQ(hostPathStyle(), P);
  EXPECT_EQ(cleanPath("a//b/../c/"), "a/c");
  EXPECT_EQ(joinPath("state", "work", "b-1"), "state/work/b-1");
}

// Windows accepts both slashes on input but writes the backslash. The colon of a drive is no
// separator, which is why C: needs handling of its own in the tables below.
TEST(PathsTest, Separators) {
  EXPECT_EQ(separator(P), '/');
  EXPECT_EQ(separator(W), '\\');
  EXPECT_TRUE(isSeparator(P, '/'));
  EXPECT_FALSE(isSeparator(P, '\\'));
  EXPECT_TRUE(isSeparator(W, '/'));
  EXPECT_TRUE(isSeparator(W, '\\'));
  EXPECT_FALSE(isSeparator(W, ':'));
}

TEST(PathsTest, CleanPosix) {
  // A ".." removes the name before it; with none left it is kept in a relative path and dropped at
  // the root. In "abc/def/../../../ghi/jkl/../../../mno" two of the first three cancel abc and def
  // and one stays, then the same happens with ghi and jkl, which leaves "../../mno".
  const pair cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"////", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/../../x", "../x"},
      {"..cache", "..cache"},
      {"...", "..."},
      {"a\\b/../c", "c"},  // a backslash is an ordinary character here
      {"node_modules/", "node_modules"},
      {"./node_modules", "node_modules"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(P, c.in), c.want) << c.in;
}

TEST(PathsTest, CleanWindows) {
  // The volume is set apart first and ".." never removes it: "c:\abc\def\..\.." stops at "c:\",
  // and a UNC path stops at its share. A drive without a separator is relative to that drive's
  // current directory, so "c:" becomes "c:." and "c:..\abc" keeps its "..".
  const pair cases[] = {
      {"", "."},
      {"a/b\\c", "a\\b\\c"},
      {"abc\\def\\..\\..\\..", ".."},
      {"/", "\\"},
      {"\\", "\\"},
      {"/node_modules", "\\node_modules"},
      {"\\..\\x", "\\x"},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"C:/a/./b//", "C:\\a\\b"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:\\b:\\..\\..\\..\\d", "c:\\d"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\a\\b", "\\\\a\\b"},
      {"//abc", "\\\\abc"},
      {"///abc", "\\\\\\abc"},
      {"//abc//", "\\\\abc\\\\"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      {"\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      // Cleaning never makes a volume or a device path out of a relative path.
      {"a/../c:", ".\\c:"},
      {"a\\..\\c:\\a", ".\\c:\\a"},
      {"a/../../c:", "..\\c:"},
      {".\\c:", ".\\c:"},
      {"foo:bar", "foo:bar"},
      {"/a/../?"
       "?/a",
       "\\.\\??\\a"},
      // Only a letter names a drive: these are rooted paths, and cleaning them again changes nothing.
      {"/:", "\\:"},
      {"/a/../:", "\\:"},
      {"1:a/", "1:a"},
      {"/??", "\\??"},  // a device prefix on its own stays one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(W, c.in), c.want) << c.in;
    // A cleaned path must be a fixed point, so that comparing cleaned paths does not depend on how
    // often they were cleaned.
    EXPECT_EQ(cleanPath(W, c.want), c.want) << "cleaning again " << c.want;
  }
}

// Empty elements are skipped, and when all are empty the result is "" and not the "." that
// cleaning alone would give. Otherwise the joined path is cleaned, so "root" and "../x" give "x".
TEST(PathsTest, Join) {
  struct {
    pathStyle st;
    // After a bare "C:" no separator is inserted, since "C:\a" would name a different place than
    // "C:a". In the row giving "a:\b\z", the first ".." cancels x, the next cancels "y:" and the
    // last cancels c.
    const char *a, *b, *c, *want;
  } cases[] = {
      {P, "", "", "", ""},
      {P, "a", "", "", "a"},
      {P, "", "b", "", "b"},
      {P, "a", "b", "", "a/b"},
      {P, "a/", "/b", "", "a/b"},
      {P, "/", "a", "b", "/a/b"},
      {P, "root", "../x", "", "x"},
      {P, "state", "cache", "p-1", "state/cache/p-1"},
      {W, "", "", "", ""},
      {W, "directory", "file", "", "directory\\file"},
      {W, "C:\\Windows\\", "System32", "", "C:\\Windows\\System32"},
      {W, "C:\\Windows\\", "", "", "C:\\Windows"},
      {W, "C:", "a", "", "C:a"},
      {W, "C:", "", "b", "C:b"},
      {W, "C:", "", "", "C:."},
      {W, "C:", "\\a", "", "C:\\a"},
      {W, "C:a", "b", "d", "C:a\\b\\d"},
      {W, "\\\\host\\share", "foo", "", "\\\\host\\share\\foo"},
      {W, "//host/share", "foo/bar", "", "\\\\host\\share\\foo\\bar"},
      {W, "\\", "a", "b", "\\a\\b"},
      {W, "\\\\", "a", "b", "\\\\a\\b"},
      // Elements that are not a UNC path never make one.
      {W, "\\", "\\\\a\\b", "c", "\\a\\b\\c"},
      {W, "\\", "??\\a", "", "\\.\\??\\a"},
      {W, "a:\\b\\c", "x\\..\\y:\\..\\..\\z", "", "a:\\b\\z"},
      {W, "C:\\w\\src", "/node_modules", "", "C:\\w\\src\\node_modules"},
      {W, "C:\\w\\src", "node_modules/", "", "C:\\w\\src\\node_modules"},
      {W, "C:\\state", "cache", "p-1", "C:\\state\\cache\\p-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.st, c.a, c.b, c.c), c.want) << c.a << " + " << c.b << " + " << c.c;
    // Rows with an empty third element also run through the two-element call, which must give the
    // same result.
    if (*c.c == '\0') {
      EXPECT_EQ(joinPath(c.st, c.a, c.b), c.want) << c.a << " + " << c.b;
    }
  }
}

TEST(PathsTest, AbsoluteAndVolume) {
  // The length counts the characters of the prefix: 12 for \\host\share is 2 + 4 + 1 + 5. A volume
  // alone does not make a path absolute, as "c:a\b" shows, and a leading slash without a volume
  // does not either on Windows, because the drive is still open.
  struct {
    pathStyle st;
    const char* p;
    bool abs;
    size_t vol;
  } cases[] = {
      {P, "", false, 0},
      {P, "/", true, 0},
      {P, "/usr/bin", true, 0},
      {P, "usr/bin", false, 0},
      {P, "C:\\x", false, 0},
      {P, "//host/share", true, 0},
      {W, "", false, 0},
      {W, "C:\\", true, 2},
      {W, "c:/a/b", true, 2},
      {W, "c:a\\b", false, 2},
      {W, "c:", false, 2},
      {W, "c::", false, 2},
      {W, "c\\", false, 0},
      {W, "1:\\x", false, 0},  // only a letter names a drive
      {W, "/:", false, 0},
      {W, "/", false, 0},
      {W, "\\Windows", false, 0},
      {W, "/node_modules", false, 0},
      {W, "..\\x", false, 0},
      {W, "\\\\host\\share", true, 12},
      {W, "\\\\host\\share\\foo", true, 12},
      {W, "//host/share/foo/bar", true, 12},
      {W, "\\\\host", true, 6},
      {W, "\\\\?\\a\\b\\c", true, 5},
      {W, "\\??\\a\\b\\c", true, 5},
      {W, "\\\\.\\C:\\x", true, 6},
      {W, "\\\\.\\UNC\\host\\share\\x", true, 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsolutePath(c.st, c.p), c.abs) << c.p;
    EXPECT_EQ(volumeNameLength(c.st, c.p), c.vol) << c.p;
  }
}

TEST(PathsTest, BaseAndDir) {
  // The base ignores trailing separators, while the directory is what stands before the last
  // separator, cleaned; so "x/" gives x for both. A Windows path that is only a volume has "\" as
  // its base, and its directory keeps the volume.
  struct {
    pathStyle st;
    const char *p, *base, *dir;
  } cases[] = {
      {P, "", ".", "."},
      {P, ".", ".", "."},
      {P, "/.", ".", "/"},
      {P, "/", "/", "/"},
      {P, "////", "/", "/"},
      {P, "/foo", "foo", "/"},
      {P, "x/", "x", "x"},
      {P, "abc", "abc", "."},
      {P, "abc/def", "def", "abc"},
      {P, "a/b/.x", ".x", "a/b"},
      {P, "a//b/c.x", "c.x", "a/b"},
      {W, "", ".", "."},
      {W, "c:", "\\", "c:."},
      {W, "c:\\", "\\", "c:\\"},
      {W, "c:.", ".", "c:."},
      {W, "c:\\a\\b", "b", "c:\\a"},
      {W, "c:a\\b", "b", "c:a"},
      {W, "c:/a/b/c", "c", "c:\\a\\b"},
      {W, "a/b", "b", "a"},
      {W, "\\\\host\\share", "\\", "\\\\host\\share"},
      {W, "\\\\host\\share\\", "\\", "\\\\host\\share\\"},
      {W, "\\\\host\\share\\a", "a", "\\\\host\\share\\"},
      {W, "\\\\host\\share\\a\\b", "b", "\\\\host\\share\\a"},
      {W, "//host/share/a", "a", "\\\\host\\share\\"},  // the volume is cleaned too
      {W, "//host/share", "\\", "\\\\host\\share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.st, c.p), c.base) << c.p;
    EXPECT_EQ(dirName(c.st, c.p), c.dir) << c.p;
  }
}

// Only separators of the given style are turned, so under POSIX rules a backslash stays part of
// the name.
TEST(PathsTest, ToSlash) {
  EXPECT_EQ(toSlash(W, "C:\\a\\b/c"), "C:/a/b/c");
  EXPECT_EQ(toSlash(W, "\\\\host\\share"), "//host/share");
  EXPECT_EQ(toSlash(P, "a\\b/c"), "a\\b/c");
}

// Which Windows reparse points a walk, a copy or a removal treats as links (never followed, copied
// or entered) and which as the files or directories they stand for.
TEST(PathsTest, ReparseTagsThatAreLinks) {
  struct tc {
    const char* name;
    uint32_t tag;
    bool link;
  };
  // The rows expected to be links are those with bit 0x20000000 set, which Windows calls the name
  // surrogate bit: 0xA000000C has it, 0x9000001A does not. Treating a deduplicated or cloud file
  // as a link would leave real content out of a copy.
  const tc cases[] = {
      {"symbolic link", 0xA000000C, true},
      {"junction (mount point)", 0xA0000003, true},
      {"WSL symbolic link", 0xA000001D, true},
      {"global reparse", 0xA0000019, true},
      {"projected file system tombstone", 0xA0000022, true},
      {"deduplicated file", 0x80000013, false},
      {"WOF-compressed file", 0x80000017, false},
      {"cloud placeholder", 0x9000001A, false},
      {"cloud placeholder, variant 3", 0x9000301A, false},
      {"OneDrive", 0x80000021, false},
      {"projected file system", 0x9000001C, false},
      {"AF_UNIX socket", 0x80000023, false},
      {"app execution alias", 0x8000001B, false},
      {"hierarchical storage", 0xC0000004, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reparseTagIsLink(c.tag), c.link) << c.name;
  // The named constants are checked too, since the table spells its tags as numbers.
  EXPECT_TRUE(reparseTagIsLink(reparseTagSymlink));
  EXPECT_TRUE(reparseTagIsLink(reparseTagMountPoint));
}

}  // namespace
}  // namespace fx
