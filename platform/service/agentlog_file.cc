// The agent log's file, appended line by line and rotated to ".1" at the size limit.
#include "platform/service/agentlog_file.h"

#include "platform/runtime/locks.h"
#include "platform/service/agentlog_internal.h"

namespace fx {
namespace {

struct logFile {
  mutex mu;
  std::string path FX_GUARDED_BY(mu);
  appendHandle h FX_GUARDED_BY(mu);
  std::int64_t size FX_GUARDED_BY(mu) = 0;
};

logFile& theFile() {
  static logFile* f = new logFile;  // never destroyed: other threads may log until the process ends
  return *f;
}

}  // namespace

error openAgentLogFile(const std::string& path) {
  logFile& f = theFile();
  lockGuard lock(f.mu);
  appendHandle h;
  std::int64_t size = 0;
  if (error e = openForAppend(path, h, size)) return e;
  closeAppend(f.h);
  f.h = h;
  f.path = path;
  f.size = size;
  return noError();
}

void closeAgentLogFile() {
  logFile& f = theFile();
  lockGuard lock(f.mu);
  closeAppend(f.h);
  f.path.clear();
  f.size = 0;
}

void writeAgentLogFile(std::string_view line) {
  logFile& f = theFile();
  lockGuard lock(f.mu);
  if (!f.h.open()) return;
  if (f.size > 0 && f.size + static_cast<std::int64_t>(line.size()) > agentLogFileLimit) {
    closeAppend(f.h);
    // A failed move (the old file held open elsewhere) keeps the file: it is tried again next line.
    (void)replaceFile(f.path, f.path + ".1");
    std::int64_t size = 0;
    if (openForAppend(f.path, f.h, size)) return;
    f.size = size;
  }
  if (appendAll(f.h, line)) f.size += static_cast<std::int64_t>(line.size());
}

}  // namespace fx
