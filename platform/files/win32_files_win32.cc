/*
 * Converts paths to and from the "\\?\" form and builds an access list that admits only the
 * current user. makeOwnerOnly fills an ownerOnlySecurity, which is then used through its attrs
 * when something is created, or through applyOwnerOnly on an open handle. It must succeed first,
 * since applyOwnerOnly passes on sec.acl as it stands.
 */
#include "platform/files/win32_files_internal.h"

#include <aclapi.h>

#include "platform/files/handle_win32_internal.h"

namespace fx {

namespace {

bool startsWith(std::wstring_view s, std::wstring_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::wstring longPath(std::string_view path) {
  if (path.empty()) return {};
  std::wstring w = toWide(path);
  if (startsWith(w, L"\\\\?\\") || startsWith(w, L"\\\\.\\")) return w;
  // The sizing call counts the terminating NUL and the second does not: for "C:\a" n is 5 and got
  // is 4. A got of n or more means the path no longer fits, and the unprefixed path is returned.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\")) return full;  // a device ("nul")
  // substr(2) drops the two leading backslashes, so "\\h\s" becomes "\\?\UNC\h\s".
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring stripLongPrefix(std::wstring_view p) {
  if (startsWith(p, L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(p.substr(8));
  // In "\\?\C:\x" the colon is at index 5. Other forms, such as a volume GUID path, keep the
  // prefix because they mean nothing without it.
  if (startsWith(p, L"\\\\?\\") && p.size() >= 6 && p[5] == L':') return std::wstring(p.substr(4));
  return std::wstring(p);
}

ownerOnlySecurity::~ownerOnlySecurity() {
  if (acl != nullptr) LocalFree(acl);
}

error makeOwnerOnly(ownerOnlySecurity& sec, bool directory) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return makeError("open process token: " + winErrorText(GetLastError()));
  uniqueHandle tokenGuard(token);
  DWORD need = 0;
  // Expected to fail for want of a buffer; only need matters.
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  if (need == 0) return makeError("read process token: " + winErrorText(GetLastError()));
  std::string info(need, '\0');
  if (!GetTokenInformation(token, TokenUser, info.data(), need, &need))
    return makeError("read process token: " + winErrorText(GetLastError()));
  const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  const DWORD sidLen = GetLengthSid(user);
  sec.buf.assign(sidLen, '\0');
  if (!CopySid(sidLen, sec.buf.data(), user)) return makeError("copy user SID: " + winErrorText(GetLastError()));

  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = directory ? (SUB_CONTAINERS_AND_OBJECTS_INHERIT) : NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sec.buf.data());
  // A sec filled before gives up its old list here, so it can be filled again without a leak.
  if (sec.acl != nullptr) {
    LocalFree(sec.acl);
    sec.acl = nullptr;
  }
  if (DWORD rc = SetEntriesInAclW(1, &ea, nullptr, &sec.acl); rc != ERROR_SUCCESS)
    return makeError("build owner-only ACL: " + winErrorText(rc));
  if (!InitializeSecurityDescriptor(&sec.sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sec.sd, TRUE, sec.acl, FALSE) ||
      !SetSecurityDescriptorControl(&sec.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return makeError("build owner-only ACL: " + winErrorText(GetLastError()));
  // attrs points to sec.sd, which points to sec.acl, so sec must stay in place and alive while
  // attrs is in use.
  sec.attrs.nLength = sizeof sec.attrs;
  sec.attrs.lpSecurityDescriptor = &sec.sd;
  sec.attrs.bInheritHandle = FALSE;
  return noError();
}

DWORD applyOwnerOnly(HANDLE h, ownerOnlySecurity& sec) {
  // The protected flag also cuts off entries inherited from the parent directory. Failure comes
  // back as the return value.
  return SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, sec.acl, nullptr);
}

}  // namespace fx
