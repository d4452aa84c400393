// Running child processes: search-path lookup (never the current directory), an explicit argument
// list, a working directory, a whole environment list, standard input from the null device, two
// output pipes or one combined capture, and termination bound to a cancellation context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace fx {

// Reads up to n bytes: the count read (> 0), 0 at the end of the stream, -1 when the read failed.
using readFn = std::function<long long(char* buf, size_t n)>;

struct processSpec {
  std::string program;            // looked up on the search path unless it holds a separator
  std::vector<std::string> args;  // arguments after the program
  std::string dir;                // working directory; empty: the agent's own
  bool replaceEnv = false;        // true: env is the whole environment (duplicates resolved, last wins)
  std::vector<std::string> env;
  context ctx;                    // may be null; when it ends the process (tree) is terminated
  bool killTree = false;          // the child leads its own process group / job object, and termination
                                  // reaches everything it started
  // With killTree, inside an open process scope: when the process ends by itself, what it started
  // and left running lives on until the scope closes (instead of ending with the record).
  bool keepBackground = false;
};

// The search-path lookup of the host. pathValue is the PATH text to search; POSIX never looks in
// the current directory (empty elements and "." are skipped). Fails with the not-found text:
// exec: "NAME": executable file not found in $PATH   (Windows: in %PATH%)
error lookPath(const std::string& program, const std::string& pathValue, std::string& found);

// The texts of process results: "exit status N" below 65536, "exit status 0xHEX" at 65536 and above.
error exitStatusError(long long code);

enum class captureMode { discard, combined, stdoutOnly };

struct processResult {
  bool started = false;
  int exitCode = -1;     // when started and ended by itself; a terminated process reads 1 (Windows)
                         // or its signal + 128 (POSIX)
  std::string output;    // captured text (combined: both streams in the order written)
  error err;             // start failure, "exit status N", or none for exit code 0
};

// Runs the process to its end with stdin from the null device and the output handled as mode says.
processResult runProcess(const processSpec& spec, captureMode mode);

// A started process with two output pipes.
struct childProcess;
struct startResult {
  std::unique_ptr<childProcess, void (*)(childProcess*)> proc{nullptr, nullptr};
  error err;  // start failure (not found, context already ended: its context error, other)
};
// Starts the process with its standard output and standard error on two pipes. When spec.ctx has
// already ended, nothing is started and the context's error is returned.
startResult startProcess(const processSpec& spec);
// Readers of the two pipes. Each may be used by one thread; a read returns 0 at the stream's end and
// also once abortReads() has been called.
readFn stdoutReader(childProcess& p);
readFn stderrReader(childProcess& p);
// Makes every read in progress or to come on both pipes return 0 at once.
void abortReads(childProcess& p);
// Waits until the process has ended and returns its result (none for exit code 0).
error waitProcess(childProcess& p);
// Whether the process has ended (without waiting).
bool processEnded(childProcess& p);
// Terminates the process, or its whole tree when spec.killTree was set. Safe to call at any time.
void terminateProcess(childProcess& p);

// The processes of one job. While a scope is open, every process started belongs to it. Closing it
// (destroying the pointer) ends every process left of it: the trees kept with keepBackground, and,
// where this process adopts orphans (adoptOrphans), every orphan that came back to it, however it
// left its process group. One scope at a time.
struct processScope;
using processScopePtr = std::unique_ptr<processScope, void (*)(processScope*)>;
processScopePtr openProcessScope();
// Ends at once every process of the scope that still runs, each tree whole, and the kept trees.
// Processes started afterwards are not touched.
void endScopeProcesses(processScope& s);
// Makes this process the reaper of the orphans of its descendants where the host has such a thing
// (Linux: a child subreaper), so that closing a scope finds the processes a job's steps detached
// (double fork, setsid). Only for a process that starts no children other than through this layer.
// True when it took effect.
bool adoptOrphans();

}  // namespace fx
