#include "job/checkout.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "job/git_runner.h"
#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/runtime/env.h"
#include "platform/service/stop.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "support/expect_ok.h"
#include "support/recording_plane.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

// Waits, at most five seconds, until the server is listening.
void waitRunning(httplib::Server& srv) {
  for (int i = 0; i < 5000 && !srv.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A failed ASSERT in a helper returns from the helper only; the test is marked as failed but
  // carries on after the call.
  ASSERT_TRUE(srv.is_running());
}

// A log stream posting to a loopback control plane; text() closes the stream and returns the build log.
struct logSink {
  // Declared before the stream, so it is destroyed after it and is still there for the stream's
  // last posts.
  test::recordingPlane plane;
  std::unique_ptr<logStream> ls;

  // The stream needs a build id; this is the same one that jobFor gives to the jobs under test.
  logSink() {
    job j;
    j.buildId = "b1";
    ls = test::streamFor(plane, j);
  }
  // Closes the stream when a test never asked for the text, for instance after a failed ASSERT.
  ~logSink() {
    if (ls) ls->close();
  }
  // Can be called once per sink: it gives up the stream, so neither a second call nor a later use
  // of *ls is allowed. Everything that writes to the log must have returned before.
  std::string text() {
    std::string t = test::closeAndRead(plane, *ls);
    ls.reset();
    return t;
  }
};

// "a\nb\n" splits into a, b and an empty piece, and only that last empty piece is dropped. Empty
// lines in the middle stay, so tests can notice them.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : split(text, '\n')) out.emplace_back(piece);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Runs git for the fixtures; a failure stops the test.
std::string git(const std::vector<std::string>& args) {
  processSpec spec;
  spec.program = "git";
  spec.args = args;
  // Output and error text are captured together, so the failure message below shows git's own
  // explanation.
  result<processOutput> r = runProcess(spec, captureMode::combined);
  EXPECT_OK(r.err) << "git " << args[0] << ": " << test::textOf(r.err) << "\n" << r.value.output;
  // Trimming removes the final newline, which lets callers compare a hash or a count directly.
  return std::string(trimSpace(r.value.output));
}

// A bare repository with 60 commits on main (shas[0] the oldest) and a branch release/1.2 three
// commits behind main, reachable over a file:// URL.
struct originRepo {
  // Must stay the first member, because root is initialised from its path.
  test::tempDir dir{"checkout-origin"};
  std::string root = dir.path, bare, url;
  std::vector<std::string> shas;
  std::string releaseSha;
};

// Set by CheckoutTest alone; tests outside that fixture must not read it.
originRepo* origin = nullptr;

class CheckoutTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. All tests of the suite clone from the same
  // origin, so none of them may change it.
  static void SetUpTestSuite() {
    origin = new originRepo;
    origin->bare = joinPath(origin->root, "origin.git");
    const std::string work = joinPath(origin->root, "work");
    git({"init", "-q", "--bare", "-b", "main", origin->bare});
    // Lets a client ask for a commit by its hash although no branch points at it, which is how a
    // commit below the shallow history is fetched.
    git({"-C", origin->bare, "config", "uploadpack.allowAnySHA1InWant", "true"});
    git({"init", "-q", "-b", "main", work});
    ASSERT_OK(writeFile(joinPath(work, "README"), "hello\n", 0644));
    git({"-C", work, "add", "README"});
    for (int i = 1; i <= 60; i++) {
      // Name and address come with the command, so no git configuration on the machine is needed.
      // Only the first commit holds a change, and --allow-empty makes the other 59 possible.
      git({"-C", work, "-c", "user.name=Tester", "-c", "user.email=tester@example.invalid", "commit", "-q",
           "--allow-empty", "-m", "commit " + std::to_string(i)});
    }
    // Oldest first, so "commit 1" is shas[0] and "commit 60" is shas[59].
    const std::string log = git({"-C", work, "log", "--reverse", "--format=%H"});
    for (auto sha : split(log, '\n')) origin->shas.emplace_back(sha);
    ASSERT_EQ(origin->shas.size(), 60u);
    // Three below index 59 is index 56, the hash stored as the release head; that branch therefore
    // has 57 commits.
    git({"-C", work, "branch", "release/1.2", "HEAD~3"});
    origin->releaseSha = origin->shas[56];
    git({"-C", work, "push", "-q", origin->bare, "main", "release/1.2"});
    origin->url = "file://" + origin->bare;
  }
  static void TearDownTestSuite() {
    delete origin;  // removes the repositories
    origin = nullptr;
  }

  void SetUp() override {
    workDir = work.path;
    srcDir = joinPath(workDir, "src");
    stateDir = state.path;
  }

  // Without a commit the job asks for the head of the branch.
  job jobFor(const std::string& branch, const std::string& commitSha = "") {
    job j;
    j.buildId = "b1";
    j.repoUrl = origin->url;
    j.branch = branch;
    j.commitSha = commitSha;
    return j;
  }

  test::tempDir work{"checkout-work"}, state{"checkout-state"};  // removed after each test
  std::string workDir, srcDir, stateDir;
};

// The "[git] " lines and the agent's own lines of a log, without git's wording in between.
std::vector<std::string> ownLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The prefix is matched in lower case, so the agent's "[Git] " lines are kept.
    if (!hasPrefix(l, "[git] ")) out.push_back(l);
  }
  return out;
}

TEST_F(CheckoutTest, ClonesTheBranchAndReportsItsHead) {
  logSink sink;
  // The first argument is left empty, so no stop can reach this checkout.
  result<std::string> r = checkout({}, jobFor("release/1.2"), workDir, srcDir, *sink.ls, stateDir);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.value, origin->releaseSha);
  // Prints the branch name only when HEAD is on a branch; after a detached checkout it would print
  // HEAD.
  EXPECT_EQ(git({"-C", srcDir, "rev-parse", "--abbrev-ref", "HEAD"}), "release/1.2");
  // The branch has 57 commits, so a count of 50 shows that the clone stops at that depth.
  EXPECT_EQ(git({"-C", srcDir, "rev-list", "--count", "HEAD"}), "50");

  auto lines = linesOf(sink.text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "[Git] Cloning " + origin->url + " (branch release/1.2)");
  EXPECT_EQ(lines.back(), "[Git] Checked out " + origin->releaseSha);
  // git's own words on the clone ("Cloning into ..."), each tagged.
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    EXPECT_TRUE(hasPrefix(lines[i], "[git] ")) << lines[i];
    EXPECT_NE(lines[i], "[git] ");
  }
  EXPECT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find("Cloning into"), std::string::npos) << lines[1];
}

// A job's commit is checked out whatever the form of its hash; one below the shallow history is
// fetched first, and one that the remote does not have fails the checkout.
TEST_F(CheckoutTest, APinnedCommitIsCheckedOut) {
  // A shallow clone of main holds its newest 50 commits, indexes 10 to 59. Indexes 54 and 57 used
  // here lie inside it, while index 2 lies below and has to be fetched.
  std::string upper = origin->shas[57];
  // Passing the letters as unsigned char matters because toupper is not defined for negative
  // values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Has the form of a full hash, so it passes the pattern and fails only when the remote is asked
  // for it.
  const std::string unknown(40, 'e');
  const std::string cloning = "[Git] Cloning " + origin->url + " (branch main)";
  auto fetching = [](const std::string& sha) { return "[Git] commit not in shallow history, fetching " + sha; };
  struct tc {
    std::string name;
    std::string given;                  // the job's commitSha
    std::string want;                   // the commit checked out; empty: the checkout fails
    std::vector<std::string> ownLines;  // the agent's own lines of the log
  };
  const std::vector<tc> cases = {
      {"abbreviated, within the shallow history",
       origin->shas[54].substr(0, 10),
       origin->shas[54],
       {cloning, "[Git] Checked out " + origin->shas[54]}},
      {"upper-case full hash", upper, origin->shas[57], {cloning, "[Git] Checked out " + origin->shas[57]}},
      {"58 commits below main's head",
       origin->shas[2],
       origin->shas[2],
       {cloning, fetching(origin->shas[2]), "[Git] Checked out " + origin->shas[2]}},
      {"unknown to the remote", unknown, "", {cloning, fetching(unknown)}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one work folder, so the clone of the case before has to go first.
    ASSERT_OK(removeTree(srcDir));
    logSink sink;
    result<std::string> r = checkout({}, jobFor("main", c.given), workDir, srcDir, *sink.ls, stateDir);
    const auto lines = linesOf(sink.text());
    EXPECT_EQ(ownLines(lines), c.ownLines);
    if (c.want.empty()) {
      EXPECT_TRUE(r.err);
      // 128 is git's exit status for a fatal error, and checkout passes it on as it is. The value
      // stays empty, so a caller cannot take the branch head for the commit that was asked for.
      EXPECT_EQ(test::textOf(r.err), "exit status 128");
      EXPECT_EQ(r.value, "");
      ASSERT_FALSE(lines.empty());
      // The log ends with git's words on the failure; no "Checked out" line follows.
      EXPECT_TRUE(hasPrefix(lines.back(), "[git] ")) << lines.back();
      continue;
    }
    ASSERT_OK(r.err);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(git({"-C", srcDir, "rev-parse", "HEAD"}), c.want);
    // A fetch: the failed checkout's words come before the fetching line, the second checkout's after it.
    auto fetched = std::find(lines.begin(), lines.end(), fetching(c.want));
    // Commits found in the shallow history are finished here, since their log has no fetching
    // line.
    if (fetched == lines.end()) continue;
    // Makes sure that there is a line before this one, because the next check steps back by one.
    ASSERT_NE(fetched, lines.begin());
    EXPECT_TRUE(hasPrefix(*(fetched - 1), "[git] fatal:")) << *(fetched - 1);
    // "HEAD is now at" is what git prints on moving to a bare commit, so finding it after the
    // fetching line shows that the checkout was tried a second time.
    bool detachedAfter = false;
    for (auto it = fetched + 1; it != lines.end(); ++it) {
      if (hasPrefix(*it, "[git] HEAD is now at")) detachedAfter = true;
    }
    EXPECT_TRUE(detachedAfter);
  }
}

TEST_F(CheckoutTest, AMalformedCommitLeavesTheBranchHead) {
  const std::string head = origin->shas.back();
  // Six digits, then 40 + 24 = 64 digits, then a text that starts with a letter outside the
  // hexadecimal range. None of them is taken as a commit to pin.
  for (const std::string& sha : {head.substr(0, 6), head + head.substr(0, 24), "g" + head.substr(1, 10)}) {
    SCOPED_TRACE(sha);
    ASSERT_OK(removeTree(srcDir));
    logSink sink;
    result<std::string> r = checkout({}, jobFor("main", sha), workDir, srcDir, *sink.ls, stateDir);
    ASSERT_OK(r.err);
    // Such a value is no error: the job runs on the newest commit of the branch, and the log does
    // not mention the ignored value.
    EXPECT_EQ(r.value, head);
    auto lines = linesOf(sink.text());
    EXPECT_EQ(ownLines(lines), (std::vector<std::string>{"[Git] Cloning " + origin->url + " (branch main)",
                                                         "[Git] Checked out " + head}));
  }
}

// Hexadecimal digits in either case, 7 to 40 of them: 6 and 41 are refused, as is the 64-digit
// form. The last example shows that the whole text must match, with no newline allowed at the end.
TEST(CheckoutPatternsTest, CommitsToPin) {
  EXPECT_TRUE(pinnableCommit("abcdef0"));
  EXPECT_TRUE(pinnableCommit("ABCDEF0123"));
  EXPECT_TRUE(pinnableCommit(std::string(40, 'a')));
  EXPECT_FALSE(pinnableCommit(""));
  EXPECT_FALSE(pinnableCommit("abcdef"));
  EXPECT_FALSE(pinnableCommit(std::string(41, 'a')));
  EXPECT_FALSE(pinnableCommit(std::string(64, 'a')));
  EXPECT_FALSE(pinnableCommit("abcdefg"));
  EXPECT_FALSE(pinnableCommit("abcdef0\n"));
}

TEST_F(CheckoutTest, AMissingRepositoryFailsWithGitsResult) {
  job j = jobFor("main");
  j.repoUrl = "file://" + joinPath(origin->root, "missing.git");
  logSink sink;
  result<std::string> r = checkout({}, j, workDir, srcDir, *sink.ls, stateDir);
  EXPECT_EQ(test::textOf(r.err), "exit status 128");
  EXPECT_EQ(r.value, "");
  auto lines = linesOf(sink.text());
  ASSERT_GE(lines.size(), 2u);
  // The cloning line is logged before git runs, so it is there although the clone fails.
  EXPECT_EQ(lines[0], "[Git] Cloning " + j.repoUrl + " (branch main)");
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_TRUE(hasPrefix(lines[i], "[git] ")) << lines[i];
    EXPECT_NE(lines[i], "[git] ");
  }
}

TEST_F(CheckoutTest, BranchTable) {
  // The 66 characters that a branch name may contain; len200 is built from them so that one
  // accepted name covers them all.
  const std::string allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-";
  std::string len200;
  while (len200.size() < 200) len200 += allowed;
  // The loop stops at 264 characters; a leading x plus the first 199 gives exactly 200, the
  // longest length accepted. One more x makes the 201 that is refused.
  len200 = "x" + len200.substr(0, 199);
  struct tc {
    std::string branch;
    bool ok;
  };
  const std::vector<tc> cases = {
      {"release/1.2", true}, {"feature_x", true}, {"main", true}, {len200, true}, {"", false},           {"-x", false},
      {"a..b", false},       {"main\n", false},   {"a b", false}, {"fé", false},  {len200 + "x", false}, {"..", false},
  };
  for (const auto& c : cases) {
    // The quoted form keeps names with a newline or a blank readable in a failure message.
    SCOPED_TRACE(quote(c.branch));
    EXPECT_EQ(safeBranchName(c.branch), c.ok);
    if (c.ok) continue;
    job j = jobFor(c.branch);
    // The key is there to show the order of steps: a refused branch must end the checkout before
    // the key file is written, which the last check of the loop confirms.
    j.secrets["SSH_PRIVATE_KEY"] = "key";
    logSink sink;
    result<std::string> r = checkout({}, j, workDir, srcDir, *sink.ls, stateDir);
    EXPECT_EQ(test::textOf(r.err), "unsafe branch name " + quote(c.branch));
    EXPECT_EQ(r.value, "");
    // Refused before the cloning line, so the log stays empty.
    EXPECT_EQ(sink.text(), "");
    EXPECT_FALSE(pathExists(srcDir));
    EXPECT_FALSE(pathExists(joinPath(workDir, "id_key")));
  }
}

TEST_F(CheckoutTest, UrlTable) {
  struct tc {
    std::string url;
    bool ok;
  };
  // A leading dash would make git read the URL as an option, and blanks, tabs and newlines are
  // refused anywhere. A dash further in is fine, and so, for this check, are a carriage return and
  // an empty URL.
  const std::vector<tc> cases = {
      {"-u", false},
      {"--upload-pack=touch x", false},
      {"file:///a b", false},
      {"file:///a\tb", false},
      {"file:///a\nb", false},
      {"file:///a\rb", true},
      {"", true},
      {"https://example.invalid/r-x.git", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.url));
    EXPECT_EQ(safeRepoURL(c.url), c.ok);
    if (c.ok) continue;
    job j = jobFor("main");
    j.repoUrl = c.url;
    // As in the branch table, the secret shows that no key file is left behind by a refused URL.
    j.secrets["SSH_PRIVATE_KEY"] = "key";
    logSink sink;
    result<std::string> r = checkout({}, j, workDir, srcDir, *sink.ls, stateDir);
    EXPECT_EQ(test::textOf(r.err), "unsafe repo URL");
    EXPECT_EQ(sink.text(), "");
    EXPECT_FALSE(pathExists(srcDir));
    EXPECT_FALSE(pathExists(joinPath(workDir, "id_key")));
  }
}

TEST_F(CheckoutTest, AUrlWithACarriageReturnIsLeftToGit) {
  job j = jobFor("main");
  // The carriage return passes the URL check, so the error is git's exit status and not "unsafe
  // repo URL".
  j.repoUrl = "file://" + joinPath(origin->root, "missing.git") + "\r";
  logSink sink;
  result<std::string> r = checkout({}, j, workDir, srcDir, *sink.ls, stateDir);
  EXPECT_EQ(test::textOf(r.err), "exit status 128");
}

TEST_F(CheckoutTest, TheBranchIsCheckedBeforeTheUrl) {
  job j = jobFor("-x");
  // Both values would be refused, so the error text shows which check comes first.
  j.repoUrl = "-u";
  logSink sink;
  EXPECT_EQ(test::textOf(checkout({}, j, workDir, srcDir, *sink.ls, stateDir).err), "unsafe branch name \"-x\"");
}

TEST(GitEnvTest, PromptOffAfterTheAgentsEnvironment) {
  job j;
  j.repoUrl = "https://example.invalid/r.git";
  // The agent's variables keep their order and come first. Without secrets the https URL adds
  // nothing beyond the prompt setting.
  auto env = gitEnv(j, "/w", "/s", {"PATH=/bin", "HOME=/h"}, pathStyle::posix);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/h", "GIT_TERMINAL_PROMPT=0"}));
}

// The token over https: Basic credentials from a helper that git asks for the URL's origin alone,
// the agent's own helpers set aside.
TEST(GitEnvTest, TokenOverHttpsIsACredentialForTheOriginAlone) {
  struct tc {
    std::map<std::string, std::string> secrets;
    std::string user;
  };
  // An empty user name counts as none, so the first two cases both get the default one.
  const std::vector<tc> cases = {
      {{{"GIT_TOKEN", "tok123"}}, "x-access-token"},
      {{{"GIT_TOKEN", "tok123"}, {"GIT_USERNAME", ""}}, "x-access-token"},
      {{{"GIT_TOKEN", "tok123"}, {"GIT_USERNAME", "ci-bot"}}, "ci-bot"},
  };
  for (const auto& c : cases) {
    job j;
    j.repoUrl = "https://example.invalid/r.git";
    j.secrets = c.secrets;
    auto env = gitEnv(j, "/w", "/s", {"PATH=/bin"}, pathStyle::posix);
    // Git reads settings from the environment as numbered key and value pairs, with the number of
    // pairs in GIT_CONFIG_COUNT. The empty credential.helper resets the list of helpers and so has
    // to stand before the agent's own. The token is found only in its separate variable, not in
    // the URL or in a setting.
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=2",
                                             "GIT_CONFIG_KEY_0=credential.helper", "GIT_CONFIG_VALUE_0=",
                                             "GIT_CONFIG_KEY_1=credential.https://example.invalid.helper",
                                             std::string("GIT_CONFIG_VALUE_1=") + gitCredentialHelper,
                                             "FERROLUX_GIT_USERNAME=" + c.user, "FERROLUX_GIT_TOKEN=tok123"}));
  }
  // The origin: scheme, host and port, in lower case, without user information, path or query.
  for (const auto& [url, origin] : std::vector<std::pair<std::string, std::string>>{
           {"https://Git.Example.invalid:8443/a/r.git", "https://git.example.invalid:8443"},
           {"https://bot@git.example.invalid/r.git?x#y", "https://git.example.invalid"},
           {"https://[::1]:4443/r.git", "https://[::1]:4443"},
           {"https://h?x", "https://h"},
           {"https:///r.git", ""},
           {"http://h/r.git", ""}}) {
    EXPECT_EQ(credentialOrigin(url), origin) << url;
  }
}

// The helper as git's shell runs it: "get" prints the two values from the environment, exactly;
// anything else prints nothing.
TEST(GitEnvTest, TheCredentialHelperAnswersGetFromTheEnvironment) {
  const std::string helper = std::string(gitCredentialHelper).substr(1);  // git drops the "!"
  for (const std::string& action : {std::string("get"), std::string("store"), std::string("erase")}) {
    processSpec spec;
    spec.program = "sh";
    // Git adds the action as the last word of the helper's command line, and this does the same.
    spec.args = {"-c", helper + " " + action};
    // The values hold a blank, a command substitution, a printf directive and a backslash
    // sequence. All must come out as written, which fails if the helper expands them or uses them
    // as a printf format.
    spec.env = {"PATH=" + getEnv("PATH").value_or("/usr/bin:/bin"), "FERROLUX_GIT_USERNAME=ci bot",
                "FERROLUX_GIT_TOKEN=t0k-$(id)-%s-\\n"};
    // The child gets only these three variables, so nothing from the test's own environment can
    // supply an answer.
    spec.replaceEnv = true;
    result<processOutput> r = runProcess(spec, captureMode::combined);
    ASSERT_OK(r.err) << action;
    // The token ends in a backslash and the letter n; the real newline after them belongs to the
    // helper's output.
    EXPECT_EQ(r.value.output, action == "get" ? "username=ci bot\npassword=t0k-$(id)-%s-\\n\n" : "") << action;
  }
}

TEST(GitEnvTest, TokenIsNotUsedWithOtherUrls) {
  for (const std::string url : {"git@example.invalid:r.git", "ssh://git@example.invalid/r.git",
                                "http://example.invalid/r.git", "HTTPS://example.invalid/r.git", "https:/x", ""}) {
    SCOPED_TRACE(url);
    job j;
    j.repoUrl = url;
    j.secrets = {{"GIT_TOKEN", "tok123"}};
    // The scheme is matched exactly: upper-case HTTPS and a single slash are both left without
    // credentials, as are ssh and plain http. The token then appears nowhere in the result.
    EXPECT_EQ(gitEnv(j, "/w", "/s", {}, pathStyle::posix), (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0"}));
  }
  job j;
  j.repoUrl = "https://example.invalid/r.git";
  // An empty token counts as no token, and a user name alone adds nothing.
  j.secrets = {{"GIT_USERNAME", "u"}, {"GIT_TOKEN", ""}};
  EXPECT_EQ(gitEnv(j, "/w", "/s", {}, pathStyle::posix), (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0"}));
}

// Git for Windows' own file calls stop at 259 characters unless core.longpaths is on; a checkout
// under the work folder goes deeper. With a token its credential settings stay the first ones.
TEST(GitEnvTest, LongPathsOnWindows) {
  job j;
  j.repoUrl = "https://example.invalid/r.git";
  // Without a token the long-path setting is pair 0 and the count is 1; below, the two credential
  // pairs move it to index 2 and the count to 3. A count lower than the number of pairs would make
  // git ignore the last ones.
  EXPECT_EQ(gitEnv(j, "C:\\s\\work\\b1", "C:\\s", {"Path=C:\\git"}, pathStyle::windows),
            (std::vector<std::string>{"Path=C:\\git", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1",
                                      "GIT_CONFIG_KEY_0=core.longpaths", "GIT_CONFIG_VALUE_0=true"}));
  j.secrets = {{"GIT_TOKEN", "tok"}, {"GIT_USERNAME", "u"}};
  EXPECT_EQ(gitEnv(j, "C:\\s\\work\\b1", "C:\\s", {}, pathStyle::windows),
            (std::vector<std::string>{
                "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=credential.helper",
                "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_KEY_1=credential.https://example.invalid.helper",
                std::string("GIT_CONFIG_VALUE_1=") + gitCredentialHelper, "GIT_CONFIG_KEY_2=core.longpaths",
                "GIT_CONFIG_VALUE_2=true", "FERROLUX_GIT_USERNAME=u", "FERROLUX_GIT_TOKEN=tok"}));
  // The command that only reads the tree (rev-parse) carries no credentials, only the long paths.
  EXPECT_EQ(gitHostEnv({"Path=C:\\git"}, pathStyle::windows),
            (std::vector<std::string>{"Path=C:\\git", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.longpaths",
                                      "GIT_CONFIG_VALUE_0=true"}));
  // On other systems the host environment is the base list unchanged, without even the prompt
  // setting.
  EXPECT_EQ(gitHostEnv({"PATH=/bin"}, pathStyle::posix), (std::vector<std::string>{"PATH=/bin"}));
}

TEST(GitEnvTest, SshKeyNamesTheKeyFileAndKnownHosts) {
  job j;
  j.repoUrl = "https://example.invalid/r.git";  // the key is used whatever the scheme
  j.secrets = {{"SSH_PRIVATE_KEY", "k"}};
  // The known-hosts path needs two layers of quotes: the shell removes the single ones, and ssh
  // then sees the double ones and keeps the path with its blank as one value.
  EXPECT_EQ(gitEnv(j, "/st ate/work/b1", "/st ate", {}, pathStyle::posix),
            (std::vector<std::string>{"GIT_TERMINAL_PROMPT=0",
                                      "GIT_SSH_COMMAND=ssh -i '/st ate/work/b1/id_key' -o IdentitiesOnly=yes -o "
                                      "StrictHostKeyChecking=accept-new -o 'UserKnownHostsFile=\"/st "
                                      "ate/known_hosts\"'"}));
  // Each word in single quotes for the shell git runs it through; the known-hosts value also in
  // double quotes for ssh, which splits option values itself.
  EXPECT_EQ(gitEnv(j, "C:\\Agent State\\work\\b1", "C:\\Agent State", {}, pathStyle::windows).back(),
            "GIT_SSH_COMMAND=ssh -i 'C:/Agent State/work/b1/id_key' -o IdentitiesOnly=yes -o "
            "StrictHostKeyChecking=accept-new -o 'UserKnownHostsFile=\"C:/Agent State/known_hosts\"'");
  // Paths without special characters go in bare, with neither kind of quotes.
  EXPECT_EQ(gitEnv(j, "/w", "/s", {}, pathStyle::posix).back(),
            "GIT_SSH_COMMAND=ssh -i /w/id_key -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -o "
            "UserKnownHostsFile=/s/known_hosts");
  // A quote inside a path closes the quoted part, adds an escaped quote and opens a new part, so
  // the shell puts /it's together again as one word.
  EXPECT_EQ(gitEnv(j, "/it's/work/b1", "/it's", {}, pathStyle::posix).back(),
            "GIT_SSH_COMMAND=ssh -i '/it'\\''s/work/b1/id_key' -o IdentitiesOnly=yes -o "
            "StrictHostKeyChecking=accept-new -o 'UserKnownHostsFile=\"/it'\\''s/known_hosts\"'");
  j.secrets["GIT_TOKEN"] = "t";
  auto env = gitEnv(j, "/w", "/s", {}, pathStyle::posix);
  // One prompt setting, the count, two pairs of key and value, user name and token, and the ssh
  // command: 1 + 1 + 4 + 2 + 1 = 9, with the ssh command last at index 8.
  ASSERT_EQ(env.size(), 9u);
  EXPECT_EQ(env[1], "GIT_CONFIG_COUNT=2");
  EXPECT_TRUE(hasPrefix(env[8], "GIT_SSH_COMMAND="));
}

// A stand-in ssh on the search path records its arguments, so the key file's path is seen as ssh gets it.
TEST_F(CheckoutTest, SshKeyIsWrittenAndReachesSshIntact) {
  // The blank in the folder name would split the key's path into two arguments if the quoting
  // failed anywhere between here and ssh.
  const std::string blankWork = joinPath(workDir, "work dir");
  ASSERT_OK(makeDirs(blankWork, 0700));
  const std::string bin = joinPath(workDir, "bin");
  ASSERT_OK(makeDirs(bin, 0700));
  const std::string argsFile = joinPath(workDir, "ssh-args");
  // Writes one argument per line, so an argument that holds a blank can be told from two
  // arguments. It exits with 1, since there is no server to talk to.
  ASSERT_OK(writeFile(joinPath(bin, "ssh"),
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile + "'\nexit 1\n",
                      0755));

  // The key rule holds whatever the URL's scheme: a file:// clone gets the key file as well.
  job j = jobFor("main");
  // The blank lines before the key and the line end after it are trimmed, and the file ends in
  // exactly one newline; the lines inside stay as they are.
  j.secrets = {{"SSH_PRIVATE_KEY", "\r\n\n-----BEGIN KEY-----\nabc\n-----END KEY-----\r\n"}};
  logSink sink;
  result<std::string> r = checkout({}, j, blankWork, joinPath(blankWork, "src"), *sink.ls, stateDir);
  ASSERT_OK(r.err);
  std::string content;
  ASSERT_OK(readFile(joinPath(blankWork, "id_key"), content));
  EXPECT_EQ(content, "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  fileStatus st;
  ASSERT_OK(statPath(joinPath(blankWork, "id_key"), st));
  // ssh refuses a private key file that others can read.
  EXPECT_EQ(st.mode & 0777, 0600u);
  // Reading the text closes this sink, which is why the ssh part below uses a second one.
  EXPECT_EQ(sink.text().find("BEGIN KEY"), std::string::npos);

  // Over ssh, with the stand-in first on the search path: git starts it through GIT_SSH_COMMAND.
  j.repoUrl = "ssh://git@127.0.0.1/repo.git";
  const char* oldPath = std::getenv("PATH");
  const std::string path = bin + ":" + (oldPath ? oldPath : "/usr/bin:/bin");
  // An own HOME and no system configuration keep the machine's git settings out of the result.
  std::vector<std::string> base = {"PATH=" + path, "HOME=" + workDir, "GIT_CONFIG_NOSYSTEM=1"};
  logSink sink2;
  error e = runGit({}, {"ls-remote", "--", j.repoUrl}, gitEnv(j, blankWork, stateDir, base, pathStyle::posix),
                   *sink2.ls, std::chrono::seconds(20));
  // The failure is expected, because the recording script ends with an error; what counts is the
  // list of arguments it left.
  EXPECT_TRUE(e);
  std::string args;
  ASSERT_OK(readFile(argsFile, args));
  auto got = linesOf(args);
  auto at = [&](const std::string& a) { return std::find(got.begin(), got.end(), a); };
  auto key = at("-i");
  ASSERT_NE(key, got.end()) << args;
  ASSERT_NE(key + 1, got.end());
  // The path arrives as a single argument with its blank and without quotes.
  EXPECT_EQ(*(key + 1), joinPath(blankWork, "id_key"));
  EXPECT_NE(at("IdentitiesOnly=yes"), got.end()) << args;
  EXPECT_NE(at("StrictHostKeyChecking=accept-new"), got.end()) << args;
  EXPECT_NE(at("UserKnownHostsFile=" + joinPath(stateDir, "known_hosts")), got.end()) << args;
}

TEST_F(CheckoutTest, AnUnwritableKeyFileStopsBeforeAnyCommand) {
  job j = jobFor("main");
  j.secrets = {{"SSH_PRIVATE_KEY", "key"}};
  // This folder is never made, so writing the key file into it fails.
  const std::string missingWork = joinPath(workDir, "missing");
  logSink sink;
  result<std::string> r = checkout({}, j, missingWork, joinPath(workDir, "src"), *sink.ls, stateDir);
  EXPECT_TRUE(r.err);
  EXPECT_NE(test::textOf(r.err).find(joinPath(missingWork, "id_key")), std::string::npos) << test::textOf(r.err);
  // No cloning line was logged, so the key is written before the first git command is announced.
  EXPECT_EQ(sink.text(), "");
  EXPECT_FALSE(pathExists(joinPath(workDir, "src")));
}

TEST(GitOutputTest, BlankLinesAreSkipped) {
  logSink sink;
  // Lines of blanks only are dropped and the carriage return at the end of a line is removed. The
  // second call holds nothing but blank lines and must add nothing, not even a bare tag.
  logGitOutput(*sink.ls, "\n \nCloning into 'src'...\n\nwarning: x\r\n\n\n  \n");
  logGitOutput(*sink.ls, " \n\t\n");
  EXPECT_EQ(sink.text(), "[git] Cloning into 'src'...\n[git] warning: x\n");
}

// A remote that never answers is given up at the limit instead of holding the job.
TEST(GitRunnerTest, ACommandPastItsLimitIsEnded) {
  httplib::Server srv;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  srv.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> g(mu);
    // Holds the answer far longer than the command's limit; the test releases it afterwards so
    // that the server thread can end.
    cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    res.status = 404;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  // Makes sure that the command meets a server that accepts its request and then stays silent.
  waitRunning(srv);

  const test::tempDir homeDir("checkout-home");
  // An empty home folder, so no personal git configuration, such as a proxy, changes where the
  // request goes.
  const std::string& home = homeDir.path;
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + home,
                                  "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"};
  logSink sink;
  error e = runGit({}, {"ls-remote", "--", "http://127.0.0.1:" + std::to_string(port) + "/r.git"}, env, *sink.ls,
                   std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> g(mu);
    // Released only after runGit has returned, so the answer cannot be what ended the command.
    release = true;
  }
  cv.notify_all();
  srv.stop();
  th.join();
  // The text names the git subcommand and the limit, in place of the plain exit status that an
  // ordinary failure gives.
  EXPECT_EQ(test::textOf(e), "git ls-remote timed out after 500ms");
}

}  // namespace
// Once the agent stops, a git command of a checkout neither goes on nor starts: here one that would
// sleep for a minute ends at once with an error.
TEST(GitRunnerTest, NoGitCommandRunsOnceTheAgentStops) {
  const stopHandle stop = newStopSource();
  // The stop comes before the command is started, so this covers the case where nothing may start
  // any more.
  ASSERT_TRUE(triggerStop(stop, "SIGTERM"));
  processSpec s;
  // An alias that begins with "!" is run by git as a shell command, which gives a long-running git
  // without any repository or network.
  s.args = {"-c", "alias.wait=!sleep 60", "wait"};
  // The limit is 30 minutes and the sleep one minute, so an early error can only come from the
  // stop.
  result<processOutput> r = runGitProcess({stop, stopContext(stop)}, s, captureMode::discard, std::chrono::minutes(30));
  EXPECT_TRUE(r.err);
}

}  // namespace fx
