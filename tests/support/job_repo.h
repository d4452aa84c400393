// For tests that run whole jobs in-process with real git and real step processes: the origin
// repository the jobs clone, and the end of a background child that a step left behind.
#pragma once

#include <chrono>
#include <string>

namespace fx::test {

// Makes dir/repo.git, a bare repository whose main branch holds one commit (a README), pushed from
// the work tree dir/seed. Returns its file:// URL.
std::string makeOriginRepo(const std::string& dir);
// Runs cmd in dir/seed, commits everything it made and pushes it to main of dir/repo.git.
void pushToOrigin(const std::string& dir, const std::string& cmd);

// The process id written in the file, or 0 when it holds none.
int pidInFile(const std::string& path);
// Whether process pid is gone (signal 0 no longer reaches it) within limit; checked every 50 ms.
bool processEndsWithin(int pid, std::chrono::milliseconds limit);

}  // namespace fx::test
