#include "support/wine_agent.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plane/settings.h"

namespace fx::test {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

}  // namespace

bool windowsAgentAvailable() {
  return !::fx::env("FERROLUX_TEST_WINDOWS_AGENT", "").empty() && !::fx::env("FERROLUX_TEST_STANDINS", "").empty();
}

// Expects an absolute path: "/tmp/a/b" becomes "Z:\tmp\a\b".
std::string windowsPath(const std::string& linuxPath) {
  std::string p = "Z:" + linuxPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

std::string wineUserProfile() {
  std::string prefix = ::fx::env("WINEPREFIX", ::fx::env("HOME", "/root") + "/.wine");
  const passwd* pw = ::getpwuid(::getuid());
  return prefix + "/drive_c/users/" + (pw ? pw->pw_name : "root");
}

std::string installStandins(const std::string& dir) {
  const fs::path from = ::fx::env("FERROLUX_TEST_STANDINS", "");
  const fs::path bin = fs::path(dir) / "bin";
  fs::create_directories(bin);
  for (const char* role : {"powershell", "git", "docker", "ssh"}) {
    std::string name = std::string(role) + ".exe";
    std::error_code ec;
    fs::create_hard_link(from / name, bin / name, ec);
    // A hard link fails across file systems, for one; then the program is copied, and a failed
    // copy throws.
    if (ec) fs::copy_file(from / name, bin / name, fs::copy_options::overwrite_existing);
  }
  return bin.string();
}

std::vector<nlohmann::json> standinCalls(const std::string& bin, const std::string& role) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(bin) / "calls", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(role + "-", 0) == 0 && e.path().extension() == ".json") files.push_back(e.path().string());
  }
  // Call order comes from the file names alone, so they have to sort as text in the order of the
  // calls.
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    // Parsing without exceptions turns a broken record into a discarded value, which keeps its
    // place in the list.
    out.push_back(nlohmann::json::parse(in, nullptr, false));
  }
  return out;
}

std::string recordedEnv(const nlohmann::json& call, const std::string& name, int* count) {
  std::string value;
  int n = 0;
  for (const auto& e : call.value("env", nlohmann::json::array())) {
    std::string entry = e.get<std::string>();
    // The search starts at 1 because Windows has entries whose names begin with "=": "=C:=C:\dir"
    // splits at 3 into "=C:" and "C:\dir".
    size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    if (upper(entry.substr(0, eq)) == upper(name)) {
      // With several matches the last value wins, and the count lets a test notice duplicates.
      value = entry.substr(eq + 1);
      n++;
    }
  }
  if (count) *count = n;
  return value;
}

std::vector<std::string> wineEnvironment(const std::string& standinBin) {
  std::vector<std::string> env = {
      "PATH=" + ::fx::env("PATH", "/usr/bin:/bin"),
      "HOME=" + ::fx::env("HOME", "/root"),
      "LANG=C.UTF-8",
      "WINEDEBUG=-all",
      "WINEDLLOVERRIDES=mscoree,mshtml=",
      "WINEPATH=" + windowsPath(standinBin),
  };
  for (const char* name : {"WINEPREFIX", "WINESERVER", "WINELOADER"}) {
    // Passed on only when set, so that wine otherwise uses its own defaults.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::unique_ptr<childProcess> startWindowsAgent(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  std::vector<std::string> a = {::fx::env("FERROLUX_TEST_WINDOWS_AGENT", "")};
  a.insert(a.end(), args.begin(), args.end());
  return startProgram(::fx::env("FERROLUX_TEST_WINE", "/usr/bin/wine"), a, env);
}

}  // namespace fx::test
