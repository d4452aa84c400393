// What every host shares of child processes: result texts, capture plans, the two output readers, the
// registry of live records and the process scope of a job.
#include <cassert>
#include <cstdio>
#include <unordered_map>

#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/runtime/locks.h"

namespace fx {

error exitStatusError(long long code) {
  if (code == 0) return noError();
  char buf[64];
  if (code >= 65536)
    std::snprintf(buf, sizeof buf, "exit status 0x%llx", static_cast<unsigned long long>(code));
  else
    std::snprintf(buf, sizeof buf, "exit status %lld", code);
  return makeError(buf);
}

spawnPlan capturePlan(captureMode mode) {
  switch (mode) {
    case captureMode::discard:
      return {outputTo::null, outputTo::null};
    case captureMode::combined:
      return {outputTo::pipe, outputTo::stdoutPipe};
    case captureMode::stdoutOnly:
      return {outputTo::pipe, outputTo::null};
  }
  return {};
}

startResult startProcess(const processSpec& spec, outputPipes pipes) {
  startResult r;
  childPtr p(nullptr, destroyChild);
  const spawnPlan plan = pipes == outputPipes::merged ? spawnPlan{outputTo::pipe, outputTo::stdoutPipe} : spawnPlan{};
  r.err = startChild(spec, plan, p);
  r.proc = std::move(p);
  return r;
}

readFn stdoutReader(childProcess& p) {
  return [&p](char* buf, size_t n) { return readOutput(p, outputStream::out, buf, n); };
}

readFn stderrReader(childProcess& p) {
  return [&p](char* buf, size_t n) { return readOutput(p, outputStream::err, buf, n); };
}

namespace {

struct liveEntry {
  processScope* scope = nullptr;  // the scope open when the process started
  bool keep = false;
  bool handed = false;  // the scope owns the record
};

// Lock order: the registry's mu before a record's own.
struct registry {
  mutex mu;
  std::unordered_map<childProcess*, liveEntry> live FX_GUARDED_BY(mu);
  processScope* open FX_GUARDED_BY(mu) = nullptr;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: records may outlive static destruction
  return *r;
}

}  // namespace

struct processScope {
  // Records handed over by their deleters, destroyed at the close.
  std::vector<childProcess*> kept FX_GUARDED_BY(reg().mu);
};

namespace {

void closeScope(processScope* s) {
  if (!s) return;
  std::vector<childProcess*> kept;
  {
    lockGuard lk(reg().mu);
    if (reg().open == s) reg().open = nullptr;
    kept.swap(s->kept);
    for (auto& [p, e] : reg().live)
      if (e.scope == s) e.scope = nullptr;
  }
  // Each kept tree is ended whole and its leader reaped by the host's deleter.
  for (childProcess* p : kept) destroyChild(p);
  endAdoptedOrphans();
  delete s;
}

}  // namespace

void registerChild(childProcess* p, bool keepBackground) {
  lockGuard lk(reg().mu);
  reg().live[p] = liveEntry{reg().open, keepBackground, false};
}

void unregisterChild(childProcess* p) {
  lockGuard lk(reg().mu);
  reg().live.erase(p);
}

bool keepForScope(childProcess* p) {
  lockGuard lk(reg().mu);
  auto it = reg().live.find(p);
  if (it == reg().live.end() || !it->second.keep || !it->second.scope || it->second.handed) return false;
  it->second.handed = true;
  it->second.scope->kept.push_back(p);
  return true;
}

std::vector<long long> liveChildIds() {
  lockGuard lk(reg().mu);
  std::vector<long long> ids;
  ids.reserve(reg().live.size());
  for (auto& [p, e] : reg().live) ids.push_back(childId(*p));
  return ids;
}

processScopePtr openProcessScope() {
  auto* s = new processScope;
  lockGuard lk(reg().mu);
  assert(reg().open == nullptr && "one process scope at a time");
  reg().open = s;
  return processScopePtr(s, closeScope);
}

void endScopeProcesses(processScope& s) {
  // Under the registry's lock, so that no record is destroyed meanwhile (its deleter unregisters it
  // first); terminateProcess takes only the record's own lock.
  lockGuard lk(reg().mu);
  for (auto& [p, e] : reg().live)
    if (e.scope == &s) terminateProcess(*p);
}

}  // namespace fx
