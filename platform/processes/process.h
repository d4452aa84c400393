// Running child processes: search-path lookup (never the current directory), an explicit argument
// list, a working directory, a whole environment list, standard input from the null device, two
// output pipes or one for both, or one combined capture, and termination bound to a cancellation
// context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/text/error.h"

namespace fx {

// Reads up to n bytes: the count read (> 0), 0 at the end of the stream, -1 when the read failed.
using readFn = std::function<long long(char* buf, size_t n)>;

struct processSpec {
  std::string program;            // looked up on the search path unless it holds a separator
  std::vector<std::string> args;  // arguments after the program
  std::string dir;                // working directory; empty: the agent's own
  bool replaceEnv = false;        // true: env is the whole environment (duplicates resolved, last wins)
  std::vector<std::string> env;
  context ctx;            // may be null; when it ends the process (tree) is terminated
  bool killTree = false;  // the child leads its own process group / job object, and termination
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

struct processOutput {
  bool started = false;
  int exitCode = -1;   // when started and ended by itself; a terminated process reads 1 (Windows)
                       // or its signal + 128 (POSIX)
  std::string output;  // captured text (combined: both streams in the order written)
};

// Runs the process to its end with stdin from the null device and the output handled as mode says.
// The error is the start's failure, "exit status N", or none for exit code 0; the value is kept
// with any of them.
result<processOutput> runProcess(const processSpec& spec, captureMode mode);

// Whether the command line (program, arguments, and the environment where the host counts it) is
// within what the host can start: on Linux each text at most 128 KiB and all of them within the
// system's argument space, on Windows a command line of at most 32767 characters.
bool fitsCommandLine(const processSpec& spec);

// A started process with its output pipes.
struct childProcess;
using childPtr = std::unique_ptr<childProcess, void (*)(childProcess*)>;
// separate: standard output and standard error on two pipes. merged: both on one pipe, as "2>&1"
// would make them, so that what the process writes arrives in the order it was written; the
// standard-output reader reads it, the standard-error reader ends at once.
enum class outputPipes { separate, merged };
// Starts the process with its output on pipes as asked. When spec.ctx has already ended, nothing is
// started and the context's error is returned. The error is the start's failure (not found, the
// context already ended: its error, other); the value is the process when it started.
result<childPtr> startProcess(const processSpec& spec, outputPipes pipes = outputPipes::separate);
// Readers of the two pipes. Each may be used by one thread; a read returns 0 at the stream's end and
// also once abortReads() or discardOutput() has been called, or once finishReads() has been called
// and what it left to read is read.
readFn stdoutReader(childProcess& p);
readFn stderrReader(childProcess& p);
// Makes every read in progress or to come on both pipes return 0 at once.
void abortReads(childProcess& p);
// Makes the reads of both pipes end once they have taken what each pipe holds at this moment (at
// most that much more): what was written before the call is still read, what comes after it is not
// waited for.
void finishReads(childProcess& p);
// As abortReads, and from then on the process layer itself reads what still arrives on the pipes and
// throws it away, until they reach their end or the record is destroyed (for a kept tree: when its
// scope closes), so that no process that still holds them ever blocks on a full pipe.
void discardOutput(childProcess& p);
// Waits until the process has ended and returns its result (none for exit code 0).
error waitProcess(childProcess& p);
// Whether the process has ended (without waiting). For tests: the agent itself always waits.
bool testProcessEnded(childProcess& p);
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
// (double fork, setsid). From then on every adopted orphan is reaped as soon as it exits, whether a
// scope is open or not, by a thread of the layer's own that never takes a child that a record
// waits for. Only for a process that starts no children other than through this layer. True when
// it took effect. (Windows: a job object holds each tree, nothing comes back; false.)
bool adoptOrphans();

// Ends the guard of the process groups (the helper that kills the groups of running trees should
// this process die without a chance to) and waits, bounded, until it has gone, so that on an orderly
// exit nothing of the agent's outlives it. Trees still listed are killed by the guard as it ends.
void endProcessGuard();

}  // namespace fx
