#include "job/git_runner.h"

#include "platform/context.h"
#include "platform/process.h"
#include "platform/text.h"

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
  for (std::string_view piece : split(trimSpace(output), '\n')) {
    if (piece.empty()) continue;
    std::string text = "[git] ";
    text.append(piece);
    line(ls, text);
  }
}

error runGit(const std::vector<std::string>& args, const std::vector<std::string>& env, logStream& ls,
             duration limit) {
  cancelPair bound = withTimeout(backgroundContext(), limit);
  processSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.replaceEnv = true;
  spec.env = env;
  spec.ctx = bound.ctx;
  // git starts helpers (ssh, remote helpers, index-pack); ending it at the limit must reach them too.
  spec.killTree = true;
  processResult r = runProcess(spec, captureMode::combined);
  const bool timedOut = r.started && ended(bound.ctx) == endReason::deadlineExceeded;
  bound.cancel();
  logGitOutput(ls, r.output);
  if (timedOut && r.err) return errorf("git %s timed out after %v", subcommand(args), limit);
  return r.err;
}

}  // namespace fx
