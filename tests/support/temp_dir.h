// The tests' one temporary directory: made fresh under the system's temporary folder (TMPDIR on
// POSIX hosts) and removed with everything below it at the end of the scope. Built on the platform
// layer alone, so the Windows tests use it too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files/files.h"
#include "platform/text/paths.h"

namespace fx::test {

struct tempDir {
  std::string path;  // resolved: links in the tests are compared with resolved paths

  explicit tempDir(const std::string& prefix = "fx-test-") {
    if (error e = makeTempDir(prefix, path)) {
      ADD_FAILURE() << e.text;
      return;
    }
    std::string real;
    if (!resolvePath(path, real)) path = real;
  }
  ~tempDir() {
    if (path.empty() || !removeTree(path)) return;
    // A test may have left folders without write or search permission: give them back first.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    const error e = removeTree(path);
    EXPECT_FALSE(e) << "remove " << path << ": " << e.text;
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& str() const { return path; }
  // The path of rel below the directory.
  std::string operator/(const std::string& rel) const { return joinPath(path, rel); }
};

}  // namespace fx::test
