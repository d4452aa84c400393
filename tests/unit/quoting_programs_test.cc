// The quoting of platform/text/quoting.h read back by the real programs of this machine: OpenSSH's own
// option parser (ssh -G prints the configuration it would use, without connecting) and the POSIX
// shell that git runs the ssh command through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/processes/process.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"
#include "support/expect_ok.h"

namespace fx {
namespace {

const std::vector<std::string> trickyPaths = {
    "/srv/ci/state/known_hosts",
    "/srv/ci/sp dir/state/known_hosts",
    "/srv/ci/two  blanks /k",
    "/srv/t\tab/k",
    "/srv/it's/k",
    "/srv/say \"hi\"/k",
    "/srv/back\\slash/k",
    "/srv/trailing\\",
    "/srv/\\\\double/k",
    "/srv/$HOME`id`/k",
    "/srv/co:lon,comma/k",
    "/srv/#hash/k",
    "#leading-hash/k",
    "/srv/caf\xc3\xa9/\xe7\x8a\xb6\xe6\x80\x81/k",
    "relative/k",
};

result<processOutput> sshConfig(const std::vector<std::string>& options) {
  processSpec spec;
  spec.program = "ssh";
  spec.args = {"-G", "-F", "/dev/null"};
  for (const std::string& o : options) {
    spec.args.push_back("-o");
    spec.args.push_back(o);
  }
  spec.args.push_back("quoting.invalid");
  return runProcess(spec, captureMode::combined);
}

// The values of one keyword in ssh -G's listing, one per line.
std::vector<std::string> valuesOf(const std::string& listing, const std::string& keyword) {
  std::vector<std::string> out;
  for (std::string_view l : split(listing, '\n'))
    if (hasPrefix(l, keyword + " ")) out.emplace_back(l.substr(keyword.size() + 1));
  return out;
}

TEST(OpenSshReadsTheQuotingTest, EachPathComesBackAsOneFile) {
  for (const std::string& path : trickyPaths) {
    SCOPED_TRACE(path);
    // IdentityFile is listed one file a line and before expansion: the split shows.
    result<processOutput> r = sshConfig(
        {"IdentityFile=" + sshOptionValue(path), sshFileOption("UserKnownHostsFile", path)});
    ASSERT_OK(r.err) << r.value.output;
    EXPECT_EQ(valuesOf(r.value.output, "identityfile"), std::vector<std::string>{path}) << r.value.output;
    EXPECT_EQ(valuesOf(r.value.output, "userknownhostsfile"), std::vector<std::string>{path}) << r.value.output;
  }
}

TEST(OpenSshReadsTheQuotingTest, ExpansionsStayLiteral) {
  result<processOutput> r = sshConfig({sshFileOption("UserKnownHostsFile", "/srv/100% sure/k")});
  ASSERT_OK(r.err) << r.value.output;
  EXPECT_EQ(valuesOf(r.value.output, "userknownhostsfile"), std::vector<std::string>{"/srv/100% sure/k"})
      << r.value.output;
  r = sshConfig({sshFileOption("UserKnownHostsFile", "~nobody-here/k")});
  ASSERT_OK(r.err) << r.value.output;
  EXPECT_EQ(valuesOf(r.value.output, "userknownhostsfile"), std::vector<std::string>{"./~nobody-here/k"})
      << r.value.output;
  // Without the quoting, the failures this guards against.
  r = sshConfig({"UserKnownHostsFile=/srv/it's/k"});
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.value.output.find("invalid quotes"), std::string::npos) << r.value.output;
}

TEST(PosixShellReadsTheQuotingTest, EveryWordArrivesUnchanged) {
  std::vector<std::string> words = {"printf", "[%s]\\n"};
  for (const std::string& p : trickyPaths) words.push_back(p);
  for (const char* w : {"", "'", "''", "a'b'c", "$(id)", "${HOME}", "*", "~", "a\nb", "!x", "-n", "x=y"})
    words.push_back(w);
  processSpec spec;
  spec.program = "sh";
  spec.args = {"-c", posixShellCommand(words)};
  result<processOutput> r = runProcess(spec, captureMode::combined);
  ASSERT_OK(r.err) << r.value.output;
  std::string want;
  for (size_t i = 2; i < words.size(); ++i) want += "[" + words[i] + "]\n";
  EXPECT_EQ(r.value.output, want);
}

}  // namespace
}  // namespace fx
