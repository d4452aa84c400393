// What the POSIX sources of the child processes share (process_posix.cc: the record, its wait and
// end, the capture run; process_spawn_posix.cc: the start; process_guard_posix.cc: the guard of the
// process groups; process_reap_posix.cc: the reaping of adopted orphans and the sweep;
// process_output_posix.cc: the reads of the output pipes). Not for use elsewhere.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "platform/files/fd_posix_internal.h"
#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/runtime/locks.h"

namespace fx {

struct childProcess {
  pid_t pid = -1;
  bool killTree = false;
  uniqueFd outFd;
  uniqueFd errFd;
  uniqueFd wakeFd;
  std::atomic<bool> aborted{false};
  // Set by finishReads: from then on each pipe gives at most the bytes it held at that moment.
  std::atomic<bool> finishing{false};
  std::atomic<long long> outLeft{0};
  std::atomic<long long> errLeft{0};
  // The reading that throws away what arrives once the output is no longer wanted (discardOutput),
  // ended by drainStop; both belong to the thread that owns the record.
  std::thread drainer;
  uniqueFd drainStop;

  mutex mu;
  std::condition_variable cv;
  bool reaped FX_GUARDED_BY(mu) = false;  // the pid is gone: no signal may be sent to it any more
  // The exit has been seen and status holds it. A tree's leader is left unreaped (a zombie) until
  // the record is destroyed, so that its pid, the group's id, stays ours for the group kill.
  bool ended FX_GUARDED_BY(mu) = false;
  bool waiting FX_GUARDED_BY(mu) = false;  // a thread is blocked waiting for the exit
  int status FX_GUARDED_BY(mu) = 0;
  int waitErrno FX_GUARDED_BY(mu) = 0;

  std::unique_ptr<doneHook, void (*)(doneHook*)> hook{nullptr, nullptr};
};

struct fileActions {
  posix_spawn_file_actions_t fa;
  fileActions() { posix_spawn_file_actions_init(&fa); }
  ~fileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct spawnAttrs {
  posix_spawnattr_t at;
  spawnAttrs() { posix_spawnattr_init(&at); }
  ~spawnAttrs() { posix_spawnattr_destroy(&at); }
};

// Moves a new descriptor above the standard three, so that dup2 in the child never meets itself.
uniqueFd aboveStdio(int fd);
// Signals as a fresh program expects them (the agent blocks its stop signals and may ignore some),
// and a process group of its own for a tree.
void planAttributes(spawnAttrs& at, bool ownGroup);

// The guard of the process groups (process_guard_posix.cc): a tree's group is told to it when the
// tree starts ('+') and when its record is gone ('-'); the guard's pid, which is no adopted orphan;
// the agent's own control group, where the hierarchy allows it.
void tellGuard(char op, pid_t group);
pid_t guardPid();
void enterAgentCgroup();

// Held from the start of a process until its record is registered, by every reaping of an adopted
// orphan, and by the sweep's kills: so the reaper never takes a pid that a record is about to own,
// and no pid that the sweep signals can be reaped (and given to another process) meanwhile. Taken
// before the registry's lock and the guard's.
extern mutex spawnMu;

}  // namespace fx
