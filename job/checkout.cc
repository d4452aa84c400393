/*
 * Turns a job's branch, URL and optional commit into a source tree and tells the hash it ended on.
 * The git commands run in turn and the first error ends the checkout, except that a failed
 * checkout of the commit leads to a fetch of it. Clone, checkout and fetch share one environment
 * with the job's credentials; readHead uses one without them.
 */
#include "job/checkout.h"

#include "job/git_runner.h"
#include "platform/files/files.h"
#include "platform/runtime/env.h"
#include "platform/text/text.h"

namespace fx {
namespace {

checkoutResult failed(error e) { return checkoutResult{std::string(), std::move(e)}; }

// The hash of HEAD, read with the agent's own environment (and Windows' long paths); nothing of it is
// logged.
error readHead(const stopToken& stop, const std::string& srcDir, std::string& sha) {
  processSpec spec;
  spec.args = {"-C", srcDir, "rev-parse", "HEAD"};
  spec.replaceEnv = true;
  spec.env = gitHostEnv(environmentList(), hostPathStyle());
  // Standard output alone, so that a warning from git cannot end up in the hash.
  processResult r = runGitProcess(stop, std::move(spec), captureMode::stdoutOnly, gitCommandLimit);
  if (r.err) return r.err;
  sha = std::string(trimSpace(r.output));
  return noError();
}

}  // namespace

checkoutResult checkout(const stopToken& stop, const job& j, const std::string& workDir, const std::string& srcDir,
                        logStream& ls, const std::string& stateDir) {
  if (!safeBranchName(j.branch)) return failed(errorf("unsafe branch name %q", j.branch));
  if (!safeRepoURL(j.repoUrl)) return failed(makeError("unsafe repo URL"));

  const std::string key = secretOf(j, "SSH_PRIVATE_KEY");
  if (!key.empty()) {
    // Written before the clone, because the GIT_SSH_COMMAND from gitEnv names this file.
    if (error e = writeKeyFile(keyFilePath(hostPathStyle(), workDir), key)) return failed(e);
  }
  const std::vector<std::string> env = gitEnv(j, workDir, stateDir);

  ls.printf("[Git] Cloning %s (branch %s)", j.repoUrl, j.branch);
  if (error e = runGit(stop, {"clone", "--depth", "50", "--branch", j.branch, "--", j.repoUrl, srcDir}, env, ls)) {
    return failed(e);
  }

  if (pinnableCommit(j.commitSha)) {
    // A failure is not returned: the clone is 50 commits deep, so an older commit has to be
    // fetched by its hash.
    if (runGit(stop, {"-C", srcDir, "checkout", "--detach", j.commitSha}, env, ls)) {
      ls.printf("[Git] commit not in shallow history, fetching %s", j.commitSha);
      if (error e = runGit(stop, {"-C", srcDir, "fetch", "--depth", "1", "origin", j.commitSha}, env, ls)) {
        return failed(e);
      }
      if (error e = runGit(stop, {"-C", srcDir, "checkout", "--detach", "FETCH_HEAD"}, env, ls)) return failed(e);
    }
  }

  // Asked of git, since j.commitSha may be only seven digits, or not pinnable, which leaves the
  // branch's tip.
  std::string sha;
  if (error e = readHead(stop, srcDir, sha)) return failed(e);
  ls.printf("[Git] Checked out %s", sha);
  return checkoutResult{sha, noError()};
}

}  // namespace fx
