// The agent's state files on Windows.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/files/handle_win32_internal.h"
#include "platform/files/private_files.h"
#include "platform/files/win32_files_internal.h"

namespace fx {

namespace {

error writeAll(HANDLE h, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // rounds of 1, 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, data.data() + done, chunk, &put, nullptr)) return winPathError("write", path, GetLastError());
    done += put;
  }
  return noError();
}

// The SID of the process's user, as bytes.
std::string userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  uniqueHandle guard(token);
  DWORD need = 0;
  // Called without a buffer, this fails as expected and leaves the needed size in need.
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  if (need == 0) return {};
  std::string info(need, '\0');
  if (!GetTokenInformation(token, TokenUser, info.data(), need, &need)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  // Sid points into info, so its bytes are copied out before info goes away. The failures above
  // return an empty string instead.
  return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Accounts that may reach everything on the machine anyway: the user itself, the system and the
// administrators, and the "creator owner" placeholder, which stands for the user on what it makes.
bool trustedSid(PSID sid, const std::string& user) {
  // An empty user means the lookup failed; the user's own entries then count as another account's.
  if (!user.empty() && GetLengthSid(sid) == user.size() && EqualSid(sid, const_cast<char*>(user.data()))) return true;
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) ||
         isWellKnown(sid, WinCreatorOwnerSid) || isWellKnown(sid, WinCreatorOwnerRightsSid);
}

// Beyond writing data, these cover deleting the file and changing its DACL or owner, each of which
// leads to changing what is at the path. On a directory, the data and append bits are the rights
// to add files and subfolders.
constexpr DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                              FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// On a directory, FILE_READ_DATA is the right to list it. GENERIC_ALL stands in both masks, so one
// such entry sets both flags in accessOf.
constexpr DWORD readRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string userName() {
  wchar_t buf[257];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetUserNameW(buf, &n) || n == 0) return "%USERNAME%";
  // On success n counts the closing null: "alice" gives 6, of which 5 are kept. The fallback above
  // is a variable that cmd expands when the command is run.
  return fromWide(std::wstring_view(buf, n - 1));
}

std::mutex heldMu;
// Callers hold heldMu. The vector is never deleted, so no destructor runs on it at exit.
std::vector<HANDLE>& heldLocks() {
  static auto* held = new std::vector<HANDLE>;
  return *held;
}

}  // namespace

error lockForLife(const std::string& path, bool& busy) {
  busy = false;
  ownerOnlySecurity sec;
  // The owner-only DACL applies only when OPEN_ALWAYS creates the file; one that already exists
  // keeps its own.
  if (error e = makeOwnerOnly(sec, false)) return prefixError("open " + path + ": ", e);
  // Not inheritable (sec.attrs): no child process holds the lock after the agent.
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sec.attrs, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winPathError("open", path, GetLastError());
  OVERLAPPED at{};
  // The open shares everything, so a second process gets that far and is turned away here, with
  // busy set. Only the byte at offset 0 is locked, which works on an empty file too, as a locked
  // range may lie past the end.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may change the last error.
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION) busy = true;
    return winPathError("lock", path, e);
  }
  // Held until the process ends: the handle is kept, never closed.
  std::lock_guard lk(heldMu);
  heldLocks().push_back(h);
  return noError();
}

void releaseLocks() {
  std::lock_guard lk(heldMu);
  // Closing the handle gives up its lock and lets the file's folder be removed.
  for (HANDLE h : heldLocks()) CloseHandle(h);
  heldLocks().clear();
}

error replaceFileWhole(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = longPath(tmp);
  // What a stop halfway left there goes first; a link there is removed, not followed.
  if (!DeleteFileW(wtmp.c_str())) {
    const DWORD e = GetLastError();
    // A missing folder passes here too and is reported by the CreateFileW below.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return winPathError("remove", tmp, e);
  }
  ownerOnlySecurity sec;
  if (error e = makeOwnerOnly(sec, false)) return prefixError("open " + tmp + ": ", e);
  // CREATE_NEW fails if the name has been taken again since the delete. Share mode 0 keeps others
  // from opening the file while it is written.
  uniqueHandle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &sec.attrs, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return winPathError("open", tmp, GetLastError());
  auto fail = [&](error e) {
    // The handle must be closed before the delete, which would otherwise fail because the file was
    // opened without sharing.
    h.reset();
    DeleteFileW(wtmp.c_str());
    return e;
  };
  if (error e = writeAll(h.get(), data, tmp)) return fail(e);
  // Flushed before the rename, so that path never names a file whose data is not yet on disk.
  if (!FlushFileBuffers(h.get())) return fail(winPathError("sync", tmp, GetLastError()));
  // The move needs the handle closed as well. release comes first, so that fail doesn't close it
  // twice.
  if (!CloseHandle(h.release())) return fail(winPathError("close", tmp, GetLastError()));
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, the part that syncing the folder
  // plays on POSIX.
  if (!MoveFileExW(wtmp.c_str(), longPath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(winPathError("rename", path, GetLastError()));
  return noError();
}

error removeEmptyDir(const std::string& path) {
  if (!RemoveDirectoryW(longPath(path).c_str())) return winPathError("rmdir", path, GetLastError());
  return noError();
}

bool pathMissing(const std::string& path) {
  // The attributes are those of a link itself, so a dangling link counts as present.
  if (GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD e = GetLastError();
  // Any other error, such as access denied, means something may be there, so the answer is false.
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

error accessOf(const std::string& path, pathAccess& out) {
  out = {};
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(longPath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return winPathError("read access of", path, rc);
  // dacl points into sd, so sd is freed only on leaving the function, after the loop has read the
  // entries.
  struct freeLater {
    PSECURITY_DESCRIPTOR p;
    ~freeLater() { LocalFree(p); }
  } release{sd};
  // A DACL that exists but has no entries is the opposite case: it grants nothing, the loop
  // doesn't run and both flags stay false.
  if (dacl == nullptr) {
    // No DACL at all lets everyone in.
    out.othersMayWrite = out.othersMayRead = true;
    return noError();
  }
  const std::string user = userSid();
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // An inherit-only entry applies to what is made below the directory, not to the directory
    // itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inside the entry, with SidStart as its first four bytes.
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (trustedSid(sid, user)) continue;
    // An entry giving Everyone FILE_GENERIC_READ, for example, sets only othersMayRead. Flags are
    // only ever raised, so the order of entries doesn't matter.
    if (allowed->Mask & writeRights) out.othersMayWrite = true;
    if (allowed->Mask & readRights) out.othersMayRead = true;
  }
  return noError();
}

error restrictToOwner(const std::string& path, bool directory) {
  ownerOnlySecurity sec;
  if (error e = makeOwnerOnly(sec, directory)) return prefixError("chmod " + path + ": ", e);
  // A copy that can be changed, since SetNamedSecurityInfoW takes a non-const name.
  std::wstring w = longPath(path);
  // The PROTECTED flag cuts off inheritance; without it, entries from the parent folder would be
  // added to the owner's.
  const DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, sec.acl, nullptr);
  if (rc != ERROR_SUCCESS) return winPathError("chmod", path, rc);
  return noError();
}

std::string ownerOnlyFix(const std::string& path, bool directory) {
  // For the user alice and a directory the grant reads "alice:(OI)(CI)F", where (OI)(CI) passes
  // full access on to the files and folders below; for a file it is "alice:F".
  return "icacls " + quoted(path) + " /inheritance:r /grant:r " +
         quoted(userName() + (directory ? ":(OI)(CI)F" : ":F"));
}

std::string takeOwnershipFix(const std::string& path) {
  return "icacls " + quoted(path) + " /setowner " + quoted(userName());
}

}  // namespace fx
