// Running one git command for the checkout: its output, both streams together, goes to the build log
// as "[git] " lines once the command has ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logstream/log_stream.h"
#include "platform/processes/process.h"
#include "platform/service/stop.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

// How long one git command may run before it is ended. A remote that stops answering would otherwise
// hold the job, and with it the agent, for ever; a clone of 50 commits takes far less than this.
inline constexpr duration gitCommandLimit = std::chrono::minutes(30);

// Runs "git" (from the search path) with args and env as its whole environment, in the agent's current
// directory, and writes each non-empty line of its trimmed output as "[git] " + line. Returns none for
// exit code 0, otherwise the process's result ("exit status N", the start error), or
// "git SUBCOMMAND timed out after LIMIT" when the command ran past limit and was ended.
error runGit(const stopToken& stop, const std::vector<std::string>& args, const std::vector<std::string>& env,
             logStream& ls, duration limit = gitCommandLimit);

// Runs "git" with spec's arguments, environment and directory to its end, capturing as mode says,
// under limit: at the limit git and everything it started are ended, and the result's err is then
// "git SUBCOMMAND timed out after LIMIT". Nothing is logged. Not ended by the job's cancellation,
// but by the stop: once it has come, no git command goes on or starts (a fallback fetch after a
// killed command, say).
processResult runGitProcess(const stopToken& stop, processSpec spec, captureMode mode, duration limit);

// Writes the output of a git command to the log as runGit does.
void logGitOutput(logStream& ls, std::string_view output);

}  // namespace fx
