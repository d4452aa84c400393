#include "job/git_runner.h"

#include "platform/runtime/context.h"
#include "platform/text/text.h"

namespace fx {
namespace {

// The git subcommand of args, for messages: the word after any "-C DIR".
std::string subcommand(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-C") i += 2;
  return i < args.size() ? args[i] : std::string();
}

}  // namespace

void logGitOutput(logStream& ls, std::string_view output) {
  for (const std::string& l : prefixedLines("[git] ", output)) ls.line(l);
}

processResult runGitProcess(const stopToken& stop, processSpec spec, captureMode mode, duration limit) {
  cancelPair bound = withTimeout(stopContext(stop), limit);
  spec.program = "git";
  spec.ctx = bound.ctx;
  // git starts helpers (ssh, remote helpers, index-pack); ending it at the limit must reach them too.
  spec.killTree = true;
  processResult r = runProcess(spec, mode);
  const bool timedOut = r.started && ended(bound.ctx) == endReason::deadlineExceeded;
  bound.cancel();
  if (timedOut && r.err) r.err = errorf("git %s timed out after %v", subcommand(spec.args), limit);
  return r;
}

error runGit(const stopToken& stop, const std::vector<std::string>& args, const std::vector<std::string>& env,
             logStream& ls, duration limit) {
  processSpec spec;
  spec.args = args;
  spec.replaceEnv = true;
  spec.env = env;
  processResult r = runGitProcess(stop, std::move(spec), captureMode::combined, limit);
  logGitOutput(ls, r.output);
  return r.err;
}

}  // namespace fx
