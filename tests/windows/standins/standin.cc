// A recording stand-in for the programs the agent starts on Windows (powershell.exe, git.exe,
// docker.exe, ssh.exe), built with MinGW-w64 and placed first on the agent's PATH in the whole-agent
// tests under wine. Its role is its own file name without ".exe".
//
// Every call writes one record, calls\<role>-<NNNN>.json beside the program (NNNN counts up from
// 0001 per role, taken with CREATE_NEW so parallel calls never share a number):
//   {"role": ..., "program": this program's own path (which file the search found),
//    "commandLine": the command line as the program received it,
//    "argv": the arguments as the C runtime split them (after Windows quoting), argv[0] included,
//    "cwd": the working directory, "env": the environment block in order, "NAME=VALUE" each,
//    "pid": the process id}
// and then acts:
//   powershell  runs the script after -Command through cmd.exe (as a batch file, echo off) in the
//               working directory, with the same environment, and exits with its exit code;
//               test scripts are written to mean the same in both; a -Command that runs a script
//               file, ". ([scriptblock]::Create([IO.File]::ReadAllText('PATH')))", runs the text of
//               that file instead, as PowerShell would;
//   git         clone ... <dir>: makes <dir> and copies the tree in repo\ beside the program (if any)
//               into it;
//               rev-parse HEAD: prints the text of git.head beside the program (or a fixed id);
//               anything else: exit 0;
//   others      scripted: prints the bytes of <role>.out, waits <role>.sleep seconds (then writes
//               calls\<role>-<pid>.woke), exits with the number in <role>.exit (files beside the
//               program, each optional; 0 by default).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

fs::path selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string readFile(const fs::path& p, bool* found = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeRecord(const fs::path& self, const fs::path& dir, const std::string& role, int argc, wchar_t** argv) {
  std::string rec = "{\"role\":" + jsonText(role);
  rec += ",\"program\":" + jsonText(utf8(self.wstring()));
  rec += ",\"commandLine\":" + jsonText(utf8(::GetCommandLineW()));
  rec += ",\"argv\":[";
  for (int i = 0; i < argc; i++) rec += (i ? "," : "") + jsonText(utf8(argv[i]));
  rec += "],\"cwd\":" + jsonText(utf8(fs::current_path().wstring()));
  rec += ",\"env\":[";
  wchar_t* block = ::GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    rec += (first ? "" : ",") + jsonText(utf8(p));
    first = false;
  }
  if (block) ::FreeEnvironmentStringsW(block);
  rec += "],\"pid\":" + std::to_string(::GetCurrentProcessId()) + "}\n";

  fs::create_directories(dir);
  for (int n = 1; n < 100000; n++) {
    wchar_t name[64];
    std::swprintf(name, 64, L"-%04d.json", n);
    fs::path file = dir / (fs::path(role).wstring() + name);
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return;
    }
    DWORD wrote = 0;
    ::WriteFile(h, rec.data(), static_cast<DWORD>(rec.size()), &wrote, nullptr);
    ::CloseHandle(h);
    return;
  }
}

void writeOut(const std::string& bytes) {
  DWORD wrote = 0;
  if (!bytes.empty())
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
}

int runThroughCmd(const fs::path& dir, const std::wstring& script) {
  // The script as a batch file of its own: several lines work as they would in PowerShell.
  wchar_t name[64];
  std::swprintf(name, 64, L"script-%lu.cmd", ::GetCurrentProcessId());
  fs::path file = dir / name;
  {
    std::ofstream out(file, std::ios::binary);
    out << "@echo off\r\n" << utf8(script) << "\r\n";
  }
  std::wstring cmdLine = L"cmd.exe /d /c \"" + file.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 9009;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int actAsGit(const fs::path& dir, int argc, wchar_t** argv) {
  std::vector<std::wstring> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == L"clone" && a.size() >= 2) {
    fs::path target = a.back();
    std::error_code ec;
    fs::create_directories(target, ec);
    const fs::path repo = dir / "repo";
    if (fs::exists(repo)) {
      for (auto it = fs::recursive_directory_iterator(repo, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        fs::path to = target / fs::relative(it->path(), repo);
        if (it->is_directory()) {
          fs::create_directories(to, ec);
        } else {
          fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        }
      }
    }
    if (ec) {
      std::fprintf(stderr, "git stand-in: copy failed: %s\n", ec.message().c_str());
      return 128;
    }
    std::fprintf(stderr, "Cloning into '%s'...\n", utf8(target.wstring()).c_str());
    return 0;
  }
  for (size_t i = 0; i + 1 < a.size(); i++) {
    if (a[i] == L"rev-parse" && a[i + 1] == L"HEAD") {
      bool found = false;
      std::string head = readFile(dir / "git.head", &found);
      writeOut(found ? head : "0123456789abcdef0123456789abcdef01234567\n");
      return 0;
    }
  }
  return 0;
}

int actScripted(const fs::path& dir, const std::string& role) {
  writeOut(readFile(dir / (role + ".out")));
  std::string sleep = readFile(dir / (role + ".sleep"));
  if (!sleep.empty()) {
    ::Sleep(static_cast<DWORD>(std::atoi(sleep.c_str())) * 1000);
    // Shows that the sleep was not cut short by the end of the process tree.
    std::ofstream(dir / "calls" / (role + "-" + std::to_string(::GetCurrentProcessId()) + ".woke")) << "woke\n";
  }
  std::string code = readFile(dir / (role + ".exit"));
  return code.empty() ? 0 : std::atoi(code.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const fs::path self = selfPath();
  const fs::path dir = self.parent_path();
  const std::string role = lower(utf8(self.stem().wstring()));
  writeRecord(self, dir / "calls", role, argc, argv);

  if (role == "powershell") {
    for (int i = 1; i + 1 < argc; i++) {
      if (lower(utf8(argv[i])) != "-command") continue;
      std::wstring script = argv[i + 1];
      const std::wstring head = L". ([scriptblock]::Create([IO.File]::ReadAllText('", tail = L"')))";
      if (script.size() > head.size() + tail.size() && script.compare(0, head.size(), head) == 0 &&
          script.compare(script.size() - tail.size(), tail.size(), tail) == 0) {
        std::wstring path = script.substr(head.size(), script.size() - head.size() - tail.size());
        for (size_t at = path.find(L"''"); at != std::wstring::npos; at = path.find(L"''", at + 1)) path.erase(at, 1);
        bool found = false;
        const std::string text = readFile(fs::path(path), &found);
        if (!found) return 9009;
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        script.assign(static_cast<size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), script.data(), n);
      }
      return runThroughCmd(dir / "calls", script);
    }
    return 0;
  }
  if (role == "git") return actAsGit(dir, argc, argv);
  return actScripted(dir, role);
}
