/*
 * Checks artifact patterns in three layers: one pattern element against one name, a whole pattern
 * against a path, and the expansion of a pattern in a real directory tree. The first two are
 * table-driven and take the path style as an argument, so the Windows rules are checked on a POSIX
 * host as well. The expansion tests build a temporary tree and compare results through relMatches,
 * which takes the root off. Throughout, a malformed pattern is an outcome of its own, distinct
 * from a pattern that matches nothing.
 */
#include "workspace/artifact_match.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/files.h"
#include "support/recording_plane.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "workspace/artifacts.h"

namespace fx {
namespace {

using test::putFile;
using test::tempDir;
namespace stdfs = std::filesystem;

constexpr auto M = matchOutcome::match;
constexpr auto N = matchOutcome::noMatch;
constexpr auto X = matchOutcome::malformed;

struct elementCase {
  const char* pattern;
  const char* name;
  matchOutcome want;
};

// Cases that read the same in both styles.
const elementCase commonCases[] = {
    {"*", "anything", M},
    {"*", "", M},
    {"*.zip", "app.zip", M},
    {"*.zip", ".zip", M},
    {"*.zip", "app.zip.bak", N},
    {"a*b*c", "abxbc", M},
    {"a*b*c", "abxbcx", N},
    {"a*b*c", "aXbYbZc", M},
    {"**", "deep", M},
    {"a**b", "axyzb", M},
    {"***.txt", "x.txt", M},
    {"?", "a", M},
    {"?", "", N},
    {"?", "ab", N},
    {"?", "\xc3\xa9", M},  // one character of two bytes
    {"??", "\xc3\xa9", N},
    {"?", "\xff", M},     // an invalid byte is one character
    {"\xff", "\xff", M},  // ... equal only to itself
    {"\xff", "\xfe", N},
    {"\xef\xbf\xbd", "\xff", N},  // U+FFFD is not an invalid byte
    {"[^x]\xa8\xfb", "C\xbc\xde", N},
    {"app.zip", "app.zip", M},
    {"app.zip", "App.zip", N},  // case-sensitive
    {"A*", "a", N},
    {"[abc]", "b", M},
    {"[abc]", "d", N},
    {"[a-c]x", "bx", M},
    {"[a-c]x", "dx", N},
    {"[a-cx-z]", "y", M},
    {"[a-cx-z]", "m", N},
    {"[^a-c]x", "dx", M},
    {"[^a-c]x", "ax", N},
    {"[^a]", "", N},
    {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", M},  // a range of code points
    {"[z-a]", "m", N},                       // an inverted range is well formed and matches nothing
    {"a]", "a]", M},                         // a "]" outside a class is itself
    {"a^", "a^", M},
    {"v[0-9].[0-9]*.tar", "v1.2rc.tar", M},
    // Malformed: unclosed or empty classes, bare "-" or "]" as class members.
    {"[", "[", X},
    {"[a", "a", X},
    {"a[", "b", X},  // even when the text before it already fails
    {"x*[", "y", X},
    {"[]", "]", X},
    {"[]a]", "a", X},
    {"[^]", "x", X},
    {"[-a]", "-", X},
    {"[a-]", "a", X},
    {"[a-z", "q", X},
};

// A backslash takes the next character literally, inside a class too. "[a\-z]" therefore has the
// three members "a", "-" and "z" and is no range: "-" matches and "b" does not. The table is for
// POSIX alone, since the Windows style reads a backslash as a separator.
const elementCase posixCases[] = {
    {"\\*", "*", M},     {"\\*", "a", N},   {"\\?", "?", M},
    {"\\[x]", "[x]", M}, {"\\a", "a", M},   {"a\\", "a", X},  // dangling escape
    {"[\\]]", "]", M},   {"[\\-]", "-", M}, {"[a\\-z]", "-", M},
    {"[a\\-z]", "b", N}, {"[\\", "x", X},   {"a\\b", "ab", M},
};

TEST(ArtifactMatchTest, ElementTablesInBothStyles) {
  for (auto st : {pathStyle::posix, pathStyle::windows}) {
    for (const auto& c : commonCases) {
      EXPECT_EQ(matchElement(st, c.pattern, c.name), c.want)
          << (st == pathStyle::posix ? "posix " : "windows ") << c.pattern << " vs " << c.name;
    }
  }
  for (const auto& c : posixCases) {
    EXPECT_EQ(matchElement(pathStyle::posix, c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
  // The backslash counts as special where it is an escape (POSIX) and not where it separates
  // elements (Windows).
  EXPECT_TRUE(hasMeta(pathStyle::posix, "a\\b"));
  EXPECT_FALSE(hasMeta(pathStyle::windows, "a\\b"));
  EXPECT_FALSE(hasMeta(pathStyle::posix, "plain-name.zip"));
  EXPECT_TRUE(hasMeta(pathStyle::windows, "x[1]"));
}

// The style belongs to the row because one pattern can differ between the two: "dist\*.zip"
// against "dist/a.zip" is an escaped star on POSIX, so no match, but two elements on Windows, so a
// match.
struct pathCase {
  pathStyle st;
  const char* pattern;
  const char* path;
  matchOutcome want;
};

TEST(ArtifactMatchTest, WildcardsNeverCrossASeparator) {
  const pathCase cases[] = {
      {pathStyle::posix, "*.zip", "dist/a.zip", N},
      {pathStyle::posix, "*/*.zip", "dist/a.zip", M},
      {pathStyle::posix, "**/*.zip", "a/b/c.zip", N},  // no recursive wildcard
      {pathStyle::posix, "**/*.zip", "a/c.zip", M},
      {pathStyle::posix, "dist?a.zip", "dist/a.zip", N},
      {pathStyle::posix, "*", "a\\b", M},  // a backslash is a plain character of a POSIX name
      {pathStyle::posix, "dist\\*.zip", "dist/a.zip", N},
      {pathStyle::windows, "*", "a\\b", N},
      {pathStyle::windows, "dist\\*.zip", "dist\\a.zip", M},
      {pathStyle::windows, "dist/*.zip", "dist\\a.zip", M},
      {pathStyle::windows, "dist\\*.zip", "dist/a.zip", M},
      {pathStyle::windows, "dist\\[ab].zip", "dist\\b.zip", M},
      {pathStyle::windows, "DIST\\*.zip", "dist\\a.zip", N},
      {pathStyle::windows, "dist\\[", "dist\\[", X},
      {pathStyle::posix, "ok/[", "ok/x", X},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPath(c.st, c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// Two dots in a row are refused wherever they stand, even within a plain name such as "a..b.zip".
// A single leading separator is where the styles part: refused on POSIX as an absolute path,
// accepted on Windows, where a drive or a double separator is what leads out of the tree.
TEST(ArtifactMatchTest, RefusedPatternsInBothStyles) {
  struct refusalCase {
    pathStyle st;
    const char* pattern;
    bool refused;
  };
  const refusalCase cases[] = {
      {pathStyle::posix, "../x.zip", true},
      {pathStyle::posix, "a/../b.zip", true},
      {pathStyle::posix, "a..b.zip", true},
      {pathStyle::posix, "..", true},
      {pathStyle::posix, "/etc/passwd", true},
      {pathStyle::posix, "//x", true},
      {pathStyle::posix, "dist/*.zip", false},
      {pathStyle::posix, "./dist/a.zip", false},
      {pathStyle::posix, "C:\\x", false},  // a plain name on POSIX
      {pathStyle::windows, "..\\x.zip", true},
      {pathStyle::windows, "a..b.zip", true},
      {pathStyle::windows, "C:\\x.zip", true},
      {pathStyle::windows, "c:/x.zip", true},
      {pathStyle::windows, "\\\\host\\share\\x.zip", true},
      {pathStyle::windows, "//host/share/x.zip", true},
      {pathStyle::windows, "C:x.zip", true},  // drive-relative: not inside the tree either
      {pathStyle::windows, "\\dist\\*.zip", false},
      {pathStyle::windows, "/dist/*.zip", false},
      {pathStyle::windows, "dist/*.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusedArtifactPattern(c.st, c.pattern), c.refused) << c.pattern;
  }
}

// Expands the pattern below root and returns the matches relative to it, in the order the
// expansion gave them, so that order is part of every comparison. The malformed flag is handed out
// if the caller asks for it.
std::vector<std::string> relMatches(const std::string& root, std::string_view pattern, bool* malformed = nullptr) {
  expansion ex = expandPattern(root, pattern);
  if (malformed) *malformed = ex.malformed;
  std::vector<std::string> out;
  for (const auto& m : ex.matches) {
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void.
    EXPECT_EQ(m.rfind(root + "/", 0), 0u) << m;
    // The extra 1 drops the separator: with root "/t", "/t/a/x.zip" becomes "a/x.zip". A match no
    // longer than root itself is shown as ".", which also keeps substr within range.
    out.push_back(m.size() > root.size() ? m.substr(root.size() + 1) : ".");
  }
  return out;
}

using names = std::vector<std::string>;

// The expected lists rest on byte values: "." (0x2E) comes before "B" (0x42), "_" (0x5F) and "d"
// (0x64). Files are created in another order, so a listing passed on in creation order would not
// pass.
TEST(ArtifactExpandTest, LexicalOrderDirectoryByDirectory) {
  tempDir t;
  for (const char* f : {"b/x.zip", "a/y.zip", "a/x.zip", "a/x.txt", "c.txt", ".hidden.zip", "B.zip", "_.zip"}) {
    putFile(t / f, "x");
  }
  stdfs::create_directories(t / "dir.zip");
  EXPECT_EQ(relMatches(t.path, "*/x.zip"), (names{"a/x.zip", "b/x.zip"}));
  EXPECT_EQ(relMatches(t.path, "a/*"), (names{"a/x.txt", "a/x.zip", "a/y.zip"}));
  EXPECT_EQ(relMatches(t.path, "*/*.zip"), (names{"a/x.zip", "a/y.zip", "b/x.zip"}));
  // Byte-wise order, dot files included, directories matched too (the caller passes them over).
  EXPECT_EQ(relMatches(t.path, "*.zip"), (names{".hidden.zip", "B.zip", "_.zip", "dir.zip"}));
  // The "." element and the doubled slash leave no trace in the results.
  EXPECT_EQ(relMatches(t.path, "./a//x.*"), (names{"a/x.txt", "a/x.zip"}));
}

// Without wildcards the expansion comes down to whether something exists at that path. A path
// below a regular file, "c.txt/x", counts as missing and not as an error, and the slash after "d/"
// is dropped from the result.
TEST(ArtifactExpandTest, PlainPatternsNameOnePath) {
  tempDir t;
  putFile(t / "c.txt", "x");
  stdfs::create_directories(t / "d");
  stdfs::create_symlink(t / "nowhere", t / "dangling");
  EXPECT_EQ(relMatches(t.path, "c.txt"), (names{"c.txt"}));
  EXPECT_EQ(relMatches(t.path, "missing.txt"), names{});
  EXPECT_EQ(relMatches(t.path, "d/"), (names{"d"}));
  EXPECT_EQ(relMatches(t.path, "dangling"), (names{"dangling"}));  // something exists there
  EXPECT_EQ(relMatches(t.path, "c.txt/x"), names{});
}

TEST(ArtifactExpandTest, MalformedPatternsAndMetaInTheRoot) {
  tempDir t;
  // The root's own name looks like a pattern. Read as one, "r[1]*" would want "r1" at the start
  // and so would not find this directory; the root has to be taken literally.
  const std::string root = t / "r[1]*";
  putFile(joinPath(root, "x.zip"), "x");
  putFile(joinPath(root, "sub/y.zip"), "y");
  bool malformed = false;
  EXPECT_EQ(relMatches(root, "*.zip", &malformed), (names{"x.zip"}));
  EXPECT_FALSE(malformed);
  EXPECT_EQ(relMatches(root, "sub/y.zip"), (names{"sub/y.zip"}));
  // The whole pattern is checked, not just the part the walk reaches: "nomatch/x[" is malformed
  // although there is no directory "nomatch" to look into.
  for (const char* bad : {"[", "sub/[", "[]/*.zip", "*.[a-", "nomatch/x["}) {
    EXPECT_EQ(relMatches(root, bad, &malformed), names{}) << bad;
    EXPECT_TRUE(malformed) << bad;
  }
}

TEST(ArtifactExpandTest, UnreadableDirectoryContributesNothing) {
  tempDir t;
  putFile(t / "a/x.zip", "x");
  putFile(t / "b/x.zip", "x");
  // The unprivileged run below may be a different user, so the root and "b" are opened to others;
  // "a" then loses its permissions and is the one directory that cannot be listed.
  for (const std::string& d : {t.path, t / "b"})
    stdfs::permissions(d, stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
  stdfs::permissions(t / "a", stdfs::perms::none);
  const std::string got = test::runUnprivileged([&] {
    std::vector<std::string> probe;
    // Makes sure that the setup works: if "a" could be listed after all, the test fails with this
    // text instead of a puzzling list of matches.
    if (!listDirNames(t / "a", probe)) return std::string("a can be listed");
    std::string out;
    for (const std::string& m : relMatches(t.path, "*/x.zip")) out += m + "|";
    return out;
  });
  EXPECT_EQ(got, "b/x.zip|");
  // Gives the owner access again, so that "a" can be listed and emptied after the test.
  stdfs::permissions(t / "a", stdfs::perms::owner_all);
}

TEST(ArtifactExpandTest, LinksToDirectoriesAreFollowed) {
  tempDir t;
  putFile(t / "real/a.zip", "x");
  stdfs::create_directory_symlink(t / "real", t / "alias");
  // A match keeps the name it was reached by, so the one file appears twice, under the link and
  // under the real directory.
  EXPECT_EQ(relMatches(t.path, "*/a.zip"), (names{"alias/a.zip", "real/a.zip"}));
}

}  // namespace
}  // namespace fx
