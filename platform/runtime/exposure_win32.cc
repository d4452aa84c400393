#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>

#include "platform/runtime/exposure.h"
#include "platform/text/win32_text_internal.h"

namespace fx {

void closeProcessToOthers() {
  // OWNER RIGHTS (OW) takes the place of the rights an owner has implicitly (reading and changing
  // the DACL), so the agent's own user keeps query, synchronize and terminate only; SYSTEM keeps
  // everything. Administrators with the debug privilege pass DACLs anyway.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0x00101001;;;OW)(A;;0x001FFFFF;;;SY)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
    (void)::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
  }
  ::LocalFree(sd);
}

namespace {

template <class C>
void overwriteArgumentsIn(C* line, size_t length, const std::basic_string<C>& value, C filler) {
  if (value.empty() || line == nullptr) return;
  for (size_t at = 0; at + value.size() <= length; at++) {
    if (std::char_traits<C>::compare(line + at, value.data(), value.size()) != 0) continue;
    // Only whole arguments or what follows "=": the end of the value must end an argument.
    const size_t end = at + value.size();
    const bool ends = end == length || line[end] == C(' ') || line[end] == C('\t') || line[end] == C('"');
    const bool begins = at == 0 || line[at - 1] == C(' ') || line[at - 1] == C('\t') || line[at - 1] == C('"') ||
                        line[at - 1] == C('=');
    if (!ends || !begins) continue;
    for (size_t k = at; k < end; k++) line[k] = filler;
    at = end - 1;
  }
}

}  // namespace

void eraseFromCommandLine(int argc, char** argv, std::string_view value) {
  if (value.empty()) return;
  // The command line the system keeps for the process (the one other processes read from it) and
  // the C runtime's copies of it.
  wchar_t* line = ::GetCommandLineW();
  if (line != nullptr) overwriteArgumentsIn(line, std::wcslen(line), toWide(std::string(value)), L'*');
  char* narrow = ::GetCommandLineA();
  if (narrow != nullptr) overwriteArgumentsIn(narrow, std::strlen(narrow), std::string(value), '*');
  for (int i = 1; argv != nullptr && i < argc; i++) {
    if (argv[i] != nullptr) overwriteArgumentsIn(argv[i], std::strlen(argv[i]), std::string(value), '*');
  }
}

void eraseFromEnvironment(const std::string& name) {
  if (name.empty()) return;
  const std::wstring wname = toWide(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n > 1) {
    // The same length first, so the block keeps no copy of the value where it was; then away.
    const std::wstring filler(n - 1, L'*');
    (void)::SetEnvironmentVariableW(wname.c_str(), filler.c_str());
  }
  (void)::SetEnvironmentVariableW(wname.c_str(), nullptr);
  (void)::_wputenv_s(wname.c_str(), L"");
}

}  // namespace fx
