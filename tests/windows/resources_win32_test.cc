// What ferrolux-agent.exe (next to this test program) carries besides its code: the application
// manifest, the version information of the build's version, and the Event Log's message table.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/win32_text_internal.h"

namespace fx {
namespace {

// Every test looks for the agent in the directory of the running test program, so the working
// directory does not matter: C:\b\t.exe leads to C:\b\ferrolux-agent.exe. The manifest and message
// tests map that executable as data through loadedImage and read from the mapping, while the
// version test hands its path to the version API and needs no module handle.
std::wstring agentExe() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/")) + L"\\ferrolux-agent.exe";
}

struct loadedImage {
  // These flags map the file without running its entry point or loading its imports. A failed load
  // leaves h null, which the tests assert on before using it.
  HMODULE h = ::LoadLibraryExW(agentExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~loadedImage() {
    if (h) ::FreeLibrary(h);
  }
};

// The bytes are copied, so the text outlives the module. The length comes from SizeofResource
// because resource data need not end in a null. A missing resource yields an empty string.
std::string resourceText(HMODULE h, LPCWSTR type, int id) {
  HRSRC r = ::FindResourceW(h, MAKEINTRESOURCEW(id), type);
  if (!r) return {};
  HGLOBAL g = ::LoadResource(h, r);
  return std::string(static_cast<const char*>(::LockResource(g)), ::SizeofResource(h, r));
}

TEST(WinResourcesTest, Manifest) {
  loadedImage img;
  ASSERT_TRUE(img.h) << ::GetLastError();
  // Type 24 is RT_MANIFEST, and id 1 is where Windows looks for an executable's manifest when it
  // creates the process.
  const std::string m = resourceText(img.h, MAKEINTRESOURCEW(24), 1);
  ASSERT_FALSE(m.empty()) << "no manifest";
  // These are exact substring matches, so a change in attribute order or spacing fails too.
  for (const char* want : {
           "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
           "processorArchitecture=\"amd64\"",
       })
    EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
}

TEST(WinResourcesTest, VersionOfTheBuild) {
  const std::wstring exe = agentExe();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << ::GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  // VerQueryValueW points this into info's buffer, so info must stay alive and unresized while it
  // is read.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const std::string version = FERROLUX_VERSION;  // the project's version, as the build has it
  char dotted[64];
  // Each DWORD packs two parts: 0x00010002 and 0x00030000 give "1.2.3". The fourth part, the low
  // word of dwFileVersionLS, is not compared.
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(dotted, version);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  auto value = [&](const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT n = 0;
    // The key names the string table for U.S. English (0409) in Unicode (04B0); strings stored
    // under another table are not found and come back empty.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &n) || !text) return std::string();
    return fromWide(text);
  };
  EXPECT_EQ(value(L"FileVersion"), version);
  EXPECT_EQ(value(L"ProductVersion"), version);
  EXPECT_EQ(value(L"ProductName"), "Ferrolux agent");
  EXPECT_EQ(value(L"FileDescription"), "Ferrolux build agent");
  EXPECT_EQ(value(L"OriginalFilename"), "ferrolux-agent.exe");
}

// The Event Log shows an event of the agent's source with the text it was given, once the source
// names ferrolux-agent.exe as its message file.
TEST(WinResourcesTest, EventMessageIsTheEventsText) {
  loadedImage img;
  ASSERT_TRUE(img.h);
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the inserts are read as an array of pointer-sized values,
  // hence the cast to va_list* below.
  DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(L"register: connection refused")};
  wchar_t buf[256];
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, img.h, 0xC0000001u, 0,
                                   buf, 256, reinterpret_cast<va_list*>(inserts));
  ASSERT_GT(n, 0u) << ::GetLastError();
  // The trailing line break comes from the message table's entry, since the insert has none.
  EXPECT_EQ(fromWide(std::wstring_view(buf, n)), "register: connection refused\r\n");
}

}  // namespace
}  // namespace fx
