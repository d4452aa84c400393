/*
 * Compares the quoting functions for ssh options, POSIX shell words and docker mounts with exact
 * expected strings, without running any of those programs. Most cases are pairs of input and
 * result, and the unchanged inputs matter as much as the quoted ones, since they fix where quoting
 * begins. The last test checks which state directories are refused: those with text ssh would
 * expand, and on Windows those too long for the paths built below them.
 */
#include "platform/text/quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plane/control_plane.h"
#include "plane/state_dir.h"
#include "platform/text/text.h"
#include "support/expect_ok.h"

namespace fx {
namespace {

using args = std::vector<std::string>;

// Blanks, tabs, quotes, backslashes, a leading # and line ends at either end put the whole value
// in double quotes. Inside them only the double quote and the backslash get a backslash, so the
// two that open a server path become four, while the apostrophe stays as it is.
TEST(SshOptionValueTest, QuotesWhatOpenSshWouldSplitOrUnescape) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/srv/ci/state/known_hosts", "/srv/ci/state/known_hosts"},  // as before: nothing to quote
      {"C:/Users/jane/.ferrolux-agent/known_hosts", "C:/Users/jane/.ferrolux-agent/known_hosts"},
      {"/a$b`c/k", "/a$b`c/k"},
      {"/a:b,c/k", "/a:b,c/k"},
      {"/caf\xc3\xa9/\xe4\xb8\xad", "/caf\xc3\xa9/\xe4\xb8\xad"},
      {"/srv/ci/sp dir/k", "\"/srv/ci/sp dir/k\""},
      {"/t\tab/k", "\"/t\tab/k\""},
      {"/it's/k", "\"/it's/k\""},
      {"/say \"hi\"/k", "\"/say \\\"hi\\\"/k\""},
      {"/back\\slash/k", "\"/back\\\\slash/k\""},
      {"C:\\Users\\Jane Smith\\k", "\"C:\\\\Users\\\\Jane Smith\\\\k\""},
      {"\\\\server\\share\\k", "\"\\\\\\\\server\\\\share\\\\k\""},
      {"#k", "\"#k\""},
      {"/c#/k", "/c#/k"},  // only a leading "#" starts a comment
      {"/end\n", "\"/end\n\""},
      {"/end\r", "\"/end\r\""},
      {"\f/k", "\"\f/k\""},
      {"/mid\nline/k", "/mid\nline/k"},  // ssh drops line ends only at the ends
  };
  for (const auto& c : cases) EXPECT_EQ(sshOptionValue(c.in), c.want) << c.in;
}

// In a file name % is doubled and a leading ~ gets ./ in front. The identity argument gets only
// the second treatment; its % stays single.
TEST(SshFileNameTest, KeepsExpansionsLiteral) {
  EXPECT_EQ(sshFileName("/srv/state/k"), "/srv/state/k");
  EXPECT_EQ(sshFileName("/a%b/k"), "/a%%b/k");
  EXPECT_EQ(sshFileName("~x/k"), "./~x/k");
  EXPECT_EQ(sshFileName("/a~b/k"), "/a~b/k");
  EXPECT_EQ(sshIdentityArg("~x/k"), "./~x/k");
  EXPECT_EQ(sshIdentityArg("/a%b/k"), "/a%b/k");
  EXPECT_EQ(sshFileOption("UserKnownHostsFile", "/s/deploy_known_hosts"), "UserKnownHostsFile=/s/deploy_known_hosts");
  // The steps build on each other: first % becomes %%, then the blank causes the quotes around the
  // value.
  EXPECT_EQ(sshFileOption("UserKnownHostsFile", "/sp dir/%/k"), "UserKnownHostsFile=\"/sp dir/%%/k\"");
  // Returns the first text that cannot be made literal, or nothing. A $ and a { count only side by
  // side, so /a$b{c} passes.
  EXPECT_EQ(sshUnquotableIn("/a${HOME}b"), "${");
  EXPECT_EQ(sshUnquotableIn("/a%b"), "%");
  EXPECT_EQ(sshUnquotableIn("/a$b{c}"), "");
  EXPECT_EQ(sshUnquotableIn("/sp dir/it's \"q\"\\"), "");
}

// An apostrophe cannot stand inside single quotes, so the quotes are closed, an escaped one is
// added and they are opened again: it's becomes 'it'\''s'. The empty word needs its quotes, or it
// would vanish from the command.
TEST(PosixShellQuoteTest, SingleQuotesAnythingButPlainWords) {
  struct {
    std::string in, want;
  } cases[] = {
      {"ssh", "ssh"},
      {"IdentitiesOnly=yes", "IdentitiesOnly=yes"},
      {"/w/id_key", "/w/id_key"},
      {"C:/a/b", "C:/a/b"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"a\\b", "'a\\b'"},
      {"\"q\"", "'\"q\"'"},
      {"~x", "'~x'"},
      {"a*b", "'a*b'"},
      {"a\nb", "'a\nb'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(posixShellQuote(c.in), c.want) << c.in;
  EXPECT_EQ(posixShellCommand({"ssh", "-i", "/a b/k", "-o", "X=\"y z\""}), "ssh -i '/a b/k' -o 'X=\"y z\"'");
}

// The -v form separates its parts by colons, so a source with a colon of its own goes to --mount.
// Commas separate the fields there: a field that holds one is put in double quotes and its inner
// quotes are doubled. A comma alone does not force the change of form.
TEST(DockerBindTest, VolumeFormUnlessTheSourceHoldsAColon) {
  EXPECT_EQ(dockerBindArgs(pathStyle::posix, "/srv/state/work/b7/src", "/workspace"),
            (args{"-v", "/srv/state/work/b7/src:/workspace"}));
  EXPECT_EQ(dockerBindArgs(pathStyle::posix, "/sp dir/co,ma/it's/src", "/workspace"),
            (args{"-v", "/sp dir/co,ma/it's/src:/workspace"}));
  EXPECT_EQ(dockerBindArgs(pathStyle::windows, "C:\\Users\\Jane Smith\\.ferrolux-agent\\work\\b7\\src", "/workspace"),
            (args{"-v", "C:\\Users\\Jane Smith\\.ferrolux-agent\\work\\b7\\src:/workspace"}));
  EXPECT_EQ(dockerBindArgs(pathStyle::posix, "/co:lon/src", "/workspace"),
            (args{"--mount", "type=bind,source=/co:lon/src,target=/workspace"}));
  EXPECT_EQ(dockerBindArgs(pathStyle::posix, "/a:b,c\"d/src", "/workspace"),
            (args{"--mount", "type=bind,\"source=/a:b,c\"\"d/src\",target=/workspace"}));
  // Only the colon of a Windows drive is accepted. The same kind of path in POSIX style, or a
  // second colon, is refused.
  EXPECT_TRUE(dockerVolumeCarries(pathStyle::windows, "C:\\x"));
  EXPECT_FALSE(dockerVolumeCarries(pathStyle::posix, "C:/x"));
  EXPECT_FALSE(dockerVolumeCarries(pathStyle::windows, "C:\\x:y"));
  EXPECT_EQ(dockerMountField("source=/plain"), "source=/plain");
  EXPECT_EQ(dockerMountField(" lead"), "\" lead\"");
  EXPECT_EQ(dockerMountField("a\nb"), "\"a\nb\"");
}

// A false result means that the directory is accepted. Characters that quoting can carry pass, and
// so do a lone $ and braces without one.
TEST(StateDirCheckTest, RefusesWhatSshCannotCarryAndOverlongWindowsPaths) {
  for (const std::string ok : {"/srv/ci/sp dir/state", "/t\tab", "/it's", "/say \"hi\"", "/back\\slash", "/a$b`c",
                               "/co:lon,comma", "/caf\xc3\xa9/\xe4\xb8\xad\xe6\x96\x87", "/$", "/{x}"}) {
    EXPECT_FALSE(checkStateDir(pathStyle::posix, ok, "/")) << ok;
  }
  // Refused although an option value could double the %, because the same directory also reaches
  // ssh through -i, where it cannot be doubled.
  error e = checkStateDir(pathStyle::posix, "/srv/100%", "/");
  EXPECT_EQ(test::textOf(e),
            "state directory \"/srv/100%\" cannot be used: ssh expands \"%\" in the file names it is given (-i, "
            "UserKnownHostsFile), with no literal form");
  e = checkStateDir(pathStyle::windows, "C:\\ci\\${USER}", "C:\\");
  EXPECT_NE(test::textOf(e).find("ssh expands \"${\""), std::string::npos) << e.text;

  // Windows: the directory + \work\<128>\deploy_key must stay within 259 UTF-16 units.
  const size_t fixed = std::string("\\work\\").size() + maxIdentifierLength + std::string("\\deploy_key").size();
  // The fixed part is 6 + 128 + 11 = 145, which leaves 114 units. The path built next has exactly
  // that length and reaches 259; one more letter makes the 260 of the message.
  const size_t room = windowsPathLimit - fixed;  // the state directory's own length at most
  const std::string fits = "C:\\" + std::string(room - 3, 'd');
  EXPECT_FALSE(checkStateDir(pathStyle::windows, fits, "C:\\"));
  EXPECT_EQ(longestJobPathLength(pathStyle::windows, fits), windowsPathLimit);
  const std::string tooLong = fits + "d";
  e = checkStateDir(pathStyle::windows, tooLong, "C:\\");
  EXPECT_EQ(test::textOf(e),
            "state directory " + quote(tooLong) +
                " cannot be used: a job's paths under it can reach 260 characters, and Windows programs "
                "(ssh, git, PowerShell) take at most 259");
  // The same length on POSIX is no problem.
  EXPECT_FALSE(checkStateDir(pathStyle::posix, "/" + std::string(300, 'd'), "/"));
  // A relative state directory counts with the working directory; a CJK letter is one unit, a letter
  // outside the basic plane two.
  EXPECT_TRUE(checkStateDir(pathStyle::windows, std::string(room - 3, 'd'), "C:\\work here"));
  EXPECT_FALSE(checkStateDir(pathStyle::windows, std::string(room - 3, 'd'), "C:\\"));
  // Counting UTF-8 bytes instead would give 3 and 4 for these two letters.
  EXPECT_EQ(longestJobPathLength(pathStyle::windows, "C:\\\xe4\xb8\xad"), 3 + 1 + fixed);
  EXPECT_EQ(longestJobPathLength(pathStyle::windows, "C:\\\xf0\x9f\x98\x80"), 3 + 2 + fixed);
}

}  // namespace
}  // namespace fx
