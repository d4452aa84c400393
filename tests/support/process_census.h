// Looking at processes from a test: the children of a process and how many of them are zombies, and
// whether anything still holds the write end of a named pipe (the walker of tests/programs changes
// its pid thousands of times a second, faster than any look at /proc; every generation inherits its
// output, so the pipe it writes to tells when the last of them is gone).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fx::test {

// The test program tests/programs/walker.c: forks, the parent exits, the child goes on.
std::string walkerProgram();

// Runs body in a process of its own (a gtest death test, re-run from the start of the test) and
// fails the test unless body passed there. For tests that call adoptOrphans(), which makes the
// process a subreaper with a reaper of every child that no record owns for the rest of its life: the
// other tests of the binary keep the children they wait for themselves.
void inOwnProcess(const std::function<void()>& body);

// The children of pid (every thread's), from /proc.
std::vector<int> childrenOf(int pid);
// How many children of pid are zombies (ended, not yet reaped).
size_t zombieChildrenOf(int pid);

// The cgroup v2 group of pid as /proc shows it ("/a/b"); empty when there is none.
std::string cgroupOf(int pid);
// Whether that group exists (under a cgroup2 mount of this process's view).
bool cgroupExists(const std::string& group);
// Whether this process may move processes into that group (and so make groups below it).
bool cgroupWritable(const std::string& group);

// A named pipe at path whose read end the test holds: a step opens it for writing (">path") and
// hands it to what it starts.
struct pipeWatch {
  explicit pipeWatch(std::string path);
  ~pipeWatch();
  pipeWatch(const pipeWatch&) = delete;
  pipeWatch& operator=(const pipeWatch&) = delete;

  // Waits up to limit for a writer to have opened the pipe (or written to it).
  bool writerCameWithin(std::chrono::milliseconds limit);
  // Waits up to limit until no process holds the write end any more, once one had it open; what
  // was written is read and thrown away meanwhile. True when all writers are gone.
  bool writersGoneWithin(std::chrono::milliseconds limit);

  std::string path;
  int fd = -1;
  bool seen = false;
};

}  // namespace fx::test
