/*
 * Decides at start-up whether a state directory can be used, by two separate checks. checkStateDir
 * looks only at the text of the path: what ssh would expand in it and, for Windows, how long a
 * job's paths would get. checkStateAccess looks at the disk: who owns the directory, its two
 * subfolders and the token file, and who else may reach them. Foreign ownership is refused
 * throughout and so are folders others can change, while a token file open to others is narrowed
 * to its owner and reported.
 */
#include "plane/state_dir.h"

#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace fx {
namespace {

// UTF-16 units of a UTF-8 text; a byte that begins no valid sequence counts as one.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(s, cp);
    // A length of zero would remove nothing below and the loop would never end.
    if (len == 0) len = 1;
    // Four-byte sequences encode the characters above U+FFFF, which take a surrogate pair in
    // UTF-16; shorter ones take one unit.
    n += len == 4 ? 2 : 1;
    s.remove_prefix(len);
  }
  return n;
}

}  // namespace

size_t longestJobPathLength(pathStyle st, const std::string& stateDir) {
  // Any accepted build id is ASCII, so 128 letters stand for the longest in units as well as in
  // bytes. A directory of 4 units gives 4 + 5 + 129 + 11 = 149, counting one separator per join.
  const std::string id(maxIdentifierLength, 'x');
  return utf16Length(joinPath(st, joinPath(st, stateDir, "work"), id, "deploy_key"));
}

error checkStateDir(pathStyle st, const std::string& stateDir, const std::string& workingDir) {
  const std::string bad = sshUnquotableIn(stateDir);
  if (!bad.empty()) {
    return errorf(
        "state directory %q cannot be used: ssh expands %q in the file names it is given (-i, "
        "UserKnownHostsFile), with no literal form",
        stateDir, bad);
  }
  if (st == pathStyle::windows) {
    // The full path serves only to measure the length; the error quotes the directory as it was
    // configured.
    const std::string full = isAbsolutePath(st, stateDir) ? stateDir : joinPath(st, workingDir, stateDir);
    const size_t n = longestJobPathLength(st, full);
    if (n > windowsPathLimit) {
      return errorf(
          "state directory %q cannot be used: a job's paths under it can reach %d characters, and "
          "Windows programs (ssh, git, PowerShell) take at most %d",
          stateDir, n, windowsPathLimit);
    }
  }
  return noError();
}

namespace {

std::string modeNote(const pathAccess& a) { return a.mode.empty() ? std::string() : " (mode " + a.mode + ")"; }

// An error when what is at path belongs to someone else or others may change it; no error when it
// does not exist.
error checkPrivateFolder(const std::string& what, const std::string& path) {
  // Has to come before accessOf, whose failure is an error here: a folder not created yet must
  // pass.
  if (pathMissing(path)) return noError();
  pathAccess a;
  if (error e = accessOf(path, a)) return prefixError(what + ": ", e);
  // Ownership is tested before the write permission, since an owner can change the permissions at
  // will.
  if (!a.ownedByUser) {
    return errorf("%s %q is owned by %s, not by the agent's user: hand it over (%s)", what, path, a.owner,
                  takeOwnershipFix(path));
  }
  if (a.othersMayWrite) {
    return errorf("%s %q can be changed by other users%s: make it owner-only (%s)", what, path, modeNote(a),
                  ownerOnlyFix(path, true));
  }
  return noError();
}

}  // namespace

result<std::vector<std::string>> checkStateAccess(const std::string& stateDir) {
  result<std::vector<std::string>> out;
  const struct {
    std::string what, path;
  } folders[] = {{"state directory", stateDir},
                 {"work folder", joinPath(stateDir, "work")},
                 {"cache folder", joinPath(stateDir, "cache")}};
  // The first folder refused ends the check, before the token file is looked at or changed.
  for (const auto& f : folders) {
    if ((out.err = checkPrivateFolder(f.what, f.path))) return out;
  }
  const std::string token = joinPath(stateDir, "agent.token");
  // Something else than a file there is left to the token's read, which refuses it.
  fileStatus st;
  if (pathMissing(token) || statPath(token, st) || st.kind != fileKind::regular) return out;
  pathAccess a;
  if (error e = accessOf(token, a)) {
    out.err = prefixError("agent token file: ", e);
    return out;
  }
  if (!a.ownedByUser) {
    out.err = errorf("agent token file %q is owned by %s, not by the agent's user: hand it over (%s)", token, a.owner,
                     takeOwnershipFix(token));
    return out;
  }
  // Reading counts here too, unlike for the folders, because the file's content is the agent's
  // identity.
  if (a.othersMayRead || a.othersMayWrite) {
    if (error e = restrictToOwner(token, false)) {
      out.err = errorf("agent token file %q is open to other users%s and cannot be made owner-only: %v (%s)", token,
                       modeNote(a), e, ownerOnlyFix(token, false));
      return out;
    }
    // The access in a was read before the repair, so the line reports the old mode.
    out.value.push_back(formatf("agent token file %q was open to other users%s: made owner-only", token, modeNote(a)));
  }
  return out;
}

}  // namespace fx
