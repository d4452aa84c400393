// For tests of what an unreadable file or folder does: root reads them all, and the tests run as
// root in CI, so the code under test runs in a child process that has given up root.
#pragma once

#include <functional>
#include <string>

namespace fx::test {

// Runs fn in a forked child, as user and group 65534 (nobody) when this process is root, and
// returns the text fn returned; "child failed: ..." when the child could not give up root or did
// not end normally. The folders fn reads must be open to that user.
std::string runUnprivileged(const std::function<std::string()>& fn);

}  // namespace fx::test
