// Process environment and host facts.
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

std::string hostName();        // "" when it cannot be had
std::string homeDirectory();   // POSIX: HOME; Windows: USERPROFILE; "" when it cannot be had

// Fixed host texts.
std::string_view hostOsName();       // "linux" / "windows"
std::string_view hostPlatform();     // "linux/amd64" / "windows/amd64"
std::string_view hostDefaultLabels();// "linux" / "windows"
std::string_view hostSearchPathName();// "$PATH" / "%PATH%"

}  // namespace fx
