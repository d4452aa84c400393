// What every host shares of child processes: result texts, capture plans, the two output readers, the
// registry of live records and the process scope of a job.
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/process.h"
#include "platform/process_detail.h"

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

startResult startProcess(const processSpec& spec) {
  startResult r;
  childPtr p(nullptr, destroyChild);
  r.err = startChild(spec, spawnPlan{}, p);
  r.proc = std::move(p);
  return r;
}

readFn stdoutReader(childProcess& p) {
  return [&p](char* buf, size_t n) { return readOutput(p, outputStream::out, buf, n); };
}

readFn stderrReader(childProcess& p) {
  return [&p](char* buf, size_t n) { return readOutput(p, outputStream::err, buf, n); };
}

struct processScope {
  std::vector<childProcess*> kept;  // records handed over by their deleters, destroyed at the close
};

namespace {

struct liveEntry {
  processScope* scope = nullptr;  // the scope open when the process started
  bool keep = false;
  bool handed = false;  // the scope owns the record
};

struct registry {
  std::mutex mu;
  std::unordered_map<childProcess*, liveEntry> live;
  processScope* open = nullptr;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: records may outlive static destruction
  return *r;
}

void closeScope(processScope* s) {
  if (!s) return;
  std::vector<childProcess*> kept;
  {
    std::lock_guard lk(reg().mu);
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
  std::lock_guard lk(reg().mu);
  reg().live[p] = liveEntry{reg().open, keepBackground, false};
}

void unregisterChild(childProcess* p) {
  std::lock_guard lk(reg().mu);
  reg().live.erase(p);
}

bool keepForScope(childProcess* p) {
  std::lock_guard lk(reg().mu);
  auto it = reg().live.find(p);
  if (it == reg().live.end() || !it->second.keep || !it->second.scope || it->second.handed) return false;
  it->second.handed = true;
  it->second.scope->kept.push_back(p);
  return true;
}

bool isLiveChild(long long pid) {
  std::lock_guard lk(reg().mu);
  for (auto& [p, e] : reg().live)
    if (childId(*p) == pid) return true;
  return false;
}

processScopePtr openProcessScope() {
  auto* s = new processScope;
  std::lock_guard lk(reg().mu);
  reg().open = s;
  return processScopePtr(s, closeScope);
}

void endScopeProcesses(processScope& s) {
  // Under the registry's lock, so that no record is destroyed meanwhile (its deleter unregisters it
  // first); terminateProcess takes only the record's own lock.
  std::lock_guard lk(reg().mu);
  for (auto& [p, e] : reg().live)
    if (e.scope == &s) terminateProcess(*p);
}

}  // namespace fx
