// Private key files for ssh: the job's key text as ssh reads it, in a file only the agent's user may
// open (ssh refuses a key that others can read).
#pragma once

#include <string>
#include <string_view>

#include "platform/text/error.h"

namespace fx {

// The content of a key file: the key without surrounding white space, followed by one line feed.
std::string keyFileContent(std::string_view key);

// Creates or truncates the file at path with owner-only access and writes keyFileContent(key) to it.
// The error is writeFile's.
error writeKeyFile(const std::string& path, std::string_view key);

}  // namespace fx
