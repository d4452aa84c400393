#include "plane/state_dir.h"

#include "plane/control_plane.h"
#include "platform/quoting.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace fx {
namespace {

// UTF-16 units of a UTF-8 text; a byte that begins no valid sequence counts as one.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(s, cp);
    if (len == 0) len = 1;
    n += len == 4 ? 2 : 1;
    s.remove_prefix(len);
  }
  return n;
}

}  // namespace

size_t longestJobPathLength(pathStyle st, const std::string& stateDir) {
  const std::string id(maxIdentifierLength, 'x');
  return utf16Length(joinPath(st, joinPath(st, stateDir, "work"), id, "deploy_key"));
}

error checkStateDir(pathStyle st, const std::string& stateDir, const std::string& workingDir) {
  const std::string bad = sshUnquotableIn(stateDir);
  if (!bad.empty()) {
    return errorf("state directory %q cannot be used: ssh expands %q in the file names it is given (-i, "
                  "UserKnownHostsFile), with no literal form",
                  stateDir, bad);
  }
  if (st == pathStyle::windows) {
    const std::string full = isAbsolutePath(st, stateDir) ? stateDir : joinPath(st, workingDir, stateDir);
    const size_t n = longestJobPathLength(st, full);
    if (n > windowsPathLimit) {
      return errorf("state directory %q cannot be used: a job's paths under it can reach %d characters, and "
                    "Windows programs (ssh, git, PowerShell) take at most %d",
                    stateDir, n, windowsPathLimit);
    }
  }
  return noError();
}

}  // namespace fx
