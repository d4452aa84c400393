// Process environment and host facts: variables, the program's arguments, idle memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/error.h"
#include "platform/text/paths.h"

namespace fx {

// The agent's own environment as NAME=VALUE entries, in the order the system gives them.
std::vector<std::string> environmentList();
// The value of a variable, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets a variable of this process to value, or removes it when value is nothing. Only while no
// other thread reads the environment (start-up, tests). An error for a name that is empty or holds "=".
error setProcessEnv(const std::string& name, const std::optional<std::string>& value);

// Resolves duplicate names so that the last occurrence wins: only the last entry of each name is
// kept, the kept entries in their order. Names compare case-insensitively when foldCase is true
// (Windows), exactly otherwise. Entries without "=" are kept as they are.
std::vector<std::string> dedupEnv(const std::vector<std::string>& entries, bool foldCase);
// Whether the host compares environment names without regard to letter case (Windows).
bool hostEnvFoldsCase();

std::string hostName();       // "" when it cannot be had
std::string homeDirectory();  // POSIX: HOME; Windows: USERPROFILE; "" when it cannot be had

// Fixed host texts.
std::string_view hostOsName();          // "linux" / "windows"
std::string_view hostPlatform();        // "linux/amd64" / "windows/amd64"
std::string_view hostDefaultLabels();   // "linux" / "windows"
std::string_view hostSearchPathName();  // "$PATH" / "%PATH%"

// The program's own command line as UTF-8 arguments.
// argv[0] first. POSIX: argv as given. Windows: the command line as the system holds it (UTF-16),
// split by the C runtime's rules, so that arguments outside the ANSI code page (a state directory
// with non-ASCII letters, an agent name) arrive intact rather than as the code page's stand-ins.
std::vector<std::string> programArguments(int argc, char** argv);

// Keeping the resident memory of a waiting agent small.
// Gives back what the process holds but does not use while it waits for work: the free pages of the
// heap, and (where the system allows) the resident pages of its program and library files that are
// plain copies of those files (code and read-only data read at start-up or by the last job). Pages
// that are needed again are read back from the system's file cache on first touch. Call it when
// the process goes idle; it takes about a millisecond and changes nothing of what the process does.
void releaseIdleMemory();

// The host's part of setProcessEnv, one per host (env_posix.cc, env_win32.cc), for env.cc, which
// checks the name before. Sets name (a valid name) to value, or removes it when value is nothing.
error setHostEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace fx
