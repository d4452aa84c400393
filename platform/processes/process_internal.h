// Pieces of the child-process code shared by the hosts' source files; not for use elsewhere.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "platform/processes/process.h"

namespace fx {

// How long a capture keeps reading after the process has ended, for output that processes it left
// behind still hold open.
inline constexpr auto kCaptureGrace = std::chrono::seconds(2);

enum class outputTo { pipe, null, stdoutPipe };

// Where the child's standard output and standard error go; standard input is always the null device.
struct spawnPlan {
  outputTo out = outputTo::pipe;
  outputTo err = outputTo::pipe;  // stdoutPipe: the same pipe as standard output
};

// The plan of a run that captures its output as mode says.
spawnPlan capturePlan(captureMode mode);

enum class outputStream { out, err };

// Each host's own: the record's deleter (it ends what is left of the process, or hands a kept tree to
// its scope, see keepForScope), the start of a process as planned, bound to its context, and one read
// of an output pipe.
using childPtr = std::unique_ptr<childProcess, void (*)(childProcess*)>;
void destroyChild(childProcess* p);
error startChild(const processSpec& spec, const spawnPlan& plan, childPtr& out);
long long readOutput(childProcess& p, outputStream which, char* buf, size_t n);

// The registry of live records and the open scope (process.cc). A host registers each record it
// starts and unregisters it in its deleter before the record is gone.
void registerChild(childProcess* p, bool keepBackground);
void unregisterChild(childProcess* p);
// Called first by a host's deleter: true when the record now belongs to its scope (a kept tree), which
// calls the deleter again when it closes; the deleter then does its work.
bool keepForScope(childProcess* p);
// The host's part of closing a scope, after the kept trees are gone: the orphans adopted meanwhile.
void endAdoptedOrphans();
// The pids (POSIX) of the live records, for the orphan reaper and sweep.
std::vector<long long> liveChildIds();
long long childId(const childProcess& p);

}  // namespace fx
