// A child program for the Windows process tests. The first argument chooses what it does:
//   args A...          prints each further argument, as CommandLineToArgvW reads the command line,
//                      in hexadecimal UTF-8, one a line
//   env NAME           prints the variable's value, or "<unset>"
//   envlist            prints every entry of its environment block, one a line
//   print S...         writes each S of the form o:TEXT or e:TEXT as a line to standard output or error
//   stdin              reads standard input to its end and prints how many bytes it got
//   exit CODE          ends with the code (decimal or 0x hexadecimal) through ExitProcess
//   sleep MS           sleeps, then exits 0
//   spawn FILE [MS]    starts a copy of itself that sleeps a minute with this process's standard
//                      handles, writes the copy's process id to FILE, then sleeps MS (default 60000)
//   handle VALUE       exits 0 when VALUE (decimal) is a valid handle in this process, else 3
//   access             prints the access granted on its standard output handle, in hexadecimal
//   errormode          prints its error mode (GetErrorMode) in hexadecimal
//   hold FILE PIDFILE  opens FILE for reading and writing, shared with nobody, writes its process id
//                      to PIDFILE, then sleeps a minute
//   start ARGS...      starts a copy of itself with ARGS and this process's standard handles, and
//                      exits 0 without waiting for it
//   bytes HEX          writes the bytes given in hexadecimal to standard output
//   joblimits          prints the limit flags of the job object it runs in, in hexadecimal
//   flood FILE N       writes N bytes of lines to standard output, then "done" to FILE
//   leave FILE N       writes N bytes of lines to standard output, starts a copy of itself that sleeps
//                      a minute with this process's standard handles, writes the copy's process id to
//                      FILE, and exits 0
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string narrow(const wchar_t* s) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void writeTo(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  DWORD done = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

void out(const std::string& text) { writeTo(STD_OUTPUT_HANDLE, text); }

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 100;
  std::wstring mode = argv[1];

  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      std::string a = narrow(argv[i]), hex;
      char b[3];
      for (unsigned char c : a) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      out(hex + "\n");
    }
    return 0;
  }
  if (mode == L"env" && argc >= 3) {
    wchar_t buf[32768];
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(argv[2], buf, 32768);
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      out("<unset>\n");
    else
      out(narrow(buf) + "\n");
    return 0;
  }
  if (mode == L"envlist") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) out(narrow(e) + "\n");
    return 0;
  }
  if (mode == L"print") {
    for (int i = 2; i < argc; ++i) {
      std::string a = narrow(argv[i]);
      writeTo(a.rfind("e:", 0) == 0 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, a.substr(2) + "\n");
    }
    return 0;
  }
  if (mode == L"stdin") {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[4096];
    unsigned long long total = 0;
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) total += got;
    out(std::to_string(total) + "\n");
    return 0;
  }
  if (mode == L"exit" && argc >= 3) ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  if (mode == L"sleep" && argc >= 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"spawn" && argc >= 3) {
    std::wstring ms = argc >= 4 ? argv[3] : L"60000";
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 101;
    FILE* f = _wfopen(argv[2], L"w");
    if (!f) return 102;
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(pi.dwProcessId));
    std::fclose(f);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::Sleep(static_cast<DWORD>(std::wcstoul(ms.c_str(), nullptr, 10)));
    return 0;
  }
  if (mode == L"leave" && argc >= 4) {
    const unsigned long long want = std::wcstoull(argv[3], nullptr, 10);
    const std::string line(99, 'f');
    for (unsigned long long sent = 0; sent < want; sent += 100) out(line + "\n");
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 101;
    FILE* f = _wfopen(argv[2], L"w");
    if (!f) return 102;
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(pi.dwProcessId));
    std::fclose(f);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
  }
  if (mode == L"flood" && argc >= 4) {
    const unsigned long long want = std::wcstoull(argv[3], nullptr, 10);
    const std::string line(99, 'f');
    for (unsigned long long sent = 0; sent < want; sent += 100) out(line + "\n");
    FILE* f = _wfopen(argv[2], L"w");
    if (!f) return 102;
    std::fprintf(f, "done\n");
    std::fclose(f);
    return 0;
  }
  if (mode == L"access") {
    // ObjectBasicInformation: the attributes, then the access granted on the handle.
    struct basicInfo {
      ULONG attributes;
      ACCESS_MASK granted;
      ULONG reserved[12];
    } info{};
    using queryFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    auto query = reinterpret_cast<queryFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (!query || query(::GetStdHandle(STD_OUTPUT_HANDLE), 0, &info, sizeof info, nullptr) != 0) return 104;
    char b[32];
    std::snprintf(b, sizeof b, "%lx\n", static_cast<unsigned long>(info.granted));
    out(b);
    return 0;
  }
  if (mode == L"errormode") {
    char b[32];
    std::snprintf(b, sizeof b, "%x\n", ::GetErrorMode());
    out(b);
    return 0;
  }
  if (mode == L"hold" && argc >= 4) {
    HANDLE h = ::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 105;
    FILE* f = _wfopen(argv[3], L"w");
    if (!f) return 102;
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
    std::fclose(f);
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"start" && argc >= 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The arguments of these tests hold no blanks or quotes.
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    for (int i = 2; i < argc; ++i) line += L" " + std::wstring(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 101;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
  }
  if (mode == L"joblimits") {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr))
      return 106;
    char b[32];
    std::snprintf(b, sizeof b, "%lx\n", static_cast<unsigned long>(info.BasicLimitInformation.LimitFlags));
    out(b);
    return 0;
  }
  if (mode == L"bytes" && argc >= 3) {
    std::string hex = narrow(argv[2]), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out(bytes);
    return 0;
  }
  if (mode == L"handle" && argc >= 3) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) ? 0 : 3;
  }
  return 100;
}
