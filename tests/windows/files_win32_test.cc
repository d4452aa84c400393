// The file-system helpers on Windows with real files: long paths, the owner-only DACL, UTF-8 names,
// the sorted walk, and links (symbolic links, junctions) that are never followed into directories.
#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/dirlist_win32_internal.h"
#include "platform/files/files.h"
#include "platform/files/move_tree.h"
#include "platform/files/walk.h"
#include "platform/files/win32_files_internal.h"
#include "platform/service/agentlog_file.h"
#include "platform/text/paths.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"
#include "workspace/artifacts.h"
#include "workspace/cache_paths.h"

namespace fx {
namespace {

using test::tempDir;

// Writes rel below the directory t, with its missing parents.
error put(const tempDir& t, std::string_view rel, const std::string& data) {
  const std::string path = t / std::string(rel);
  if (error e = makeDirs(dirName(pathStyle::windows, path), 0755)) return e;
  return writeFile(path, data, 0644);
}

// Wine has no security descriptors of its own on files: it derives a DACL from the unix mode when
// asked, with an entry for SYSTEM beside the owner, never protected.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<char> currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<char> info(need);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, info.data(), need, &need));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  std::vector<char> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

struct daclView {
  bool read = false;
  bool isProtected = false;
  std::vector<std::pair<std::vector<char>, BYTE>> allowed;  // SID and inheritance flags per allowing entry
  int otherEntries = 0;
};

daclView readDacl(const std::string& path) {
  daclView v;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = longPath(path);
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return v;
  v.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) v.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      std::vector<char> s(GetLengthSid(sid));
      CopySid(static_cast<DWORD>(s.size()), s.data(), sid);
      v.allowed.emplace_back(std::move(s), header->AceFlags);
    } else {
      ++v.otherEntries;
    }
  }
  LocalFree(sd);
  return v;
}

std::vector<char> localSystemSid() {
  std::vector<char> out(SECURITY_MAX_SID_SIZE);
  DWORD n = static_cast<DWORD>(out.size());
  CreateWellKnownSid(WinLocalSystemSid, nullptr, out.data(), &n);
  out.resize(n);
  return out;
}

void expectOwnerOnly(const std::string& path, bool directory) {
  const daclView v = readDacl(path);
  ASSERT_TRUE(v.read) << path;
  if (underWine()) {
    // What wine can show: the user has an entry and nobody else but SYSTEM has one.
    std::printf(
        "note: under wine the DACL read back is derived from the unix mode; protection and the single entry are not "
        "shown\n");
    bool user = false;
    for (const auto& [sid, flags] : v.allowed) {
      if (sid == currentUserSid())
        user = true;
      else
        EXPECT_EQ(sid, localSystemSid()) << path;
    }
    EXPECT_TRUE(user) << path;
    EXPECT_EQ(v.otherEntries, 0);
    return;
  }
  EXPECT_TRUE(v.isProtected) << "inherited entries would let others in: " << path;
  ASSERT_EQ(v.allowed.size(), 1u) << path;
  EXPECT_EQ(v.otherEntries, 0);
  EXPECT_EQ(v.allowed[0].first, currentUserSid());
  if (directory) {
    EXPECT_EQ(v.allowed[0].second & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
}

TEST(WinFilesTest, LongPathsWork) {
  tempDir t("fx-win-");
  std::string dir = t.path;
  while (dir.size() < 300) dir = joinPath(pathStyle::windows, dir, std::string(40, 'd'));
  const std::string file = joinPath(pathStyle::windows, dir, std::string(60, 'f') + ".txt");
  ASSERT_GT(file.size(), static_cast<size_t>(MAX_PATH));

  error e = makeDirs(dir, 0755);
  ASSERT_OK(e);
  e = writeFile(file, "long way down", 0644);
  ASSERT_OK(e);
  std::string got;
  e = readFile(file, got);
  ASSERT_OK(e);
  EXPECT_EQ(got, "long way down");
  fileStatus st;
  ASSERT_OK(statPath(file, st));
  EXPECT_EQ(st.kind, fileKind::regular);
  EXPECT_EQ(st.size, 13);
  // Wine's GetFinalPathNameByHandleW stops at MAX_PATH ("More data is available").
  if (!underWine()) {
    std::string real;
    e = resolvePath(file, real);
    ASSERT_OK(e);
    EXPECT_TRUE(resolvesInside(t.path, file));
  }

  int seen = 0;
  walkTree(t.path, [&](const walkEntry& w) {
    if (w.kind == fileKind::regular && w.path == file) ++seen;
    return walkAction::proceed;
  });
  EXPECT_EQ(seen, 1);

  const std::string top = t / std::string(40, 'd');
  e = removeTree(top);
  ASSERT_OK(e);
  EXPECT_FALSE(pathExists(top));
  EXPECT_FALSE(pathExists(file));
}

TEST(WinFilesTest, OwnerOnlyFileAndDirectoryHaveOneEntryForTheUser) {
  tempDir t("fx-win-");
  const std::string dir = t / "state\\keys";
  error e = makeDirs(dir, 0700);
  ASSERT_OK(e);
  expectOwnerOnly(t / "state", true);
  expectOwnerOnly(dir, true);

  const std::string token = joinPath(pathStyle::windows, dir, "token");
  e = writeFile(token, "secret", 0600);
  ASSERT_OK(e);
  expectOwnerOnly(token, false);

  // A file that existed with the usual access gets the owner-only DACL too, and its new content.
  const std::string key = t / "key";
  ASSERT_OK(writeFile(key, "old content that is longer", 0644));
  const daclView before = readDacl(key);
  ASSERT_TRUE(before.read);
  e = writeFile(key, "new", 0600);
  ASSERT_OK(e);
  expectOwnerOnly(key, false);
  std::string got;
  ASSERT_OK(readFile(key, got));
  EXPECT_EQ(got, "new");
}

TEST(WinFilesTest, AgentLogFileIsOwnerOnlyAlsoWhenItExisted) {
  tempDir t("fx-win-");
  const std::string log = t / "agent.log";
  ASSERT_OK(writeFile(log, "from before\n", 0644));
  ASSERT_OK(openAgentLogFile(log));
  writeAgentLogFile("appended\n");
  closeAgentLogFile();
  expectOwnerOnly(log, false);
  std::string got;
  ASSERT_OK(readFile(log, got));
  EXPECT_EQ(got, "from before\nappended\n");
  // A fresh one, as after a rotation.
  const std::string fresh = t / "fresh.log";
  ASSERT_OK(openAgentLogFile(fresh));
  closeAgentLogFile();
  expectOwnerOnly(fresh, false);
}

TEST(WinFilesTest, Utf8NamesRoundTrip) {
  tempDir t("fx-win-");
  const std::string name = "gr\xc3\xbc\xc3\x9f-\xe2\x82\xac-\xf0\x9f\x98\x80.txt";  // grüß-€-😀.txt
  const std::string file = t / name;
  ASSERT_OK(writeFile(file, "x", 0644));
  std::string got;
  ASSERT_OK(readFile(file, got));
  EXPECT_EQ(got, "x");
  std::vector<std::string> names;
  ASSERT_OK(listDirNames(t.path, names));
  ASSERT_EQ(names, std::vector<std::string>{name});
  // The system's wide name is the UTF-16 form of the same text.
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(longPath(file).c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ(std::wstring(fd.cFileName), L"gr\u00fc\u00df-\u20ac-\U0001F600.txt");
}

TEST(WinFilesTest, ErrorsNameTheOperationAndThePath) {
  tempDir t("fx-win-");
  const std::string missingFile = t / "none.txt";
  std::string got;
  error e = readFile(missingFile, got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text.rfind("open " + missingFile + ": ", 0), 0u) << e.text;
  EXPECT_GT(e.text.size(), ("open " + missingFile + ": ").size());
  EXPECT_EQ(e.text.find('\n'), std::string::npos);
  EXPECT_OK(removeTree(missingFile));  // missing is no error
  fileStatus st;
  EXPECT_TRUE(statPath(missingFile, st));
  EXPECT_EQ(st.kind, fileKind::none);
  ASSERT_OK(writeFile(t / "plain", "", 0644));
  e = makeDirs(t / "plain\\sub", 0755);
  EXPECT_TRUE(e);
}

TEST(WinFilesTest, WalkIsSortedByUtf8BytesAndPreOrder) {
  tempDir t("fx-win-");
  for (const char* f : {"b2", "a", "B1", "a.txt", "a_b", "\xc3\xa4", "z\\inner", "z\\Inner2"})
    ASSERT_OK(put(t, f == std::string("a") ? "a\\f" : f, "1")) << f;
  std::vector<std::string> rels;
  walkTree(t.path, [&](const walkEntry& w) {
    rels.push_back(w.relPath);
    return w.name == "a" ? walkAction::skipDir : walkAction::proceed;
  });
  const std::vector<std::string> want = {"", "B1", "a", "a.txt", "a_b", "b2", "z", "z\\Inner2", "z\\inner", "\xc3\xa4"};
  EXPECT_EQ(rels, want);
}

TEST(WinFilesTest, ResolvesInsideIgnoresLetterCase) {
  tempDir t("fx-win-");
  ASSERT_OK(put(t, "Sub\\File.txt", "1"));
  std::string upper = t / "SUB\\FILE.TXT";
  EXPECT_TRUE(resolvesInside(t.path, upper));
  EXPECT_TRUE(resolvesInside(t / "sub", t / "Sub\\file.txt"));
  EXPECT_FALSE(resolvesInside(t / "Sub\\File.txt", t.path));
  EXPECT_FALSE(resolvesInside(t / "Su", t / "Sub\\File.txt"));
}

// A junction (mount point) at link leading to the directory target.
bool makeJunction(const std::string& link, const std::string& target, std::string& why) {
  if (!CreateDirectoryW(longPath(link).c_str(), nullptr)) {
    why = winErrorText(GetLastError());
    return false;
  }
  HANDLE h = CreateFileW(longPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = winErrorText(GetLastError());
    return false;
  }
  const std::wstring sub = L"\\??\\" + stripLongPrefix(longPath(target));
  const std::wstring print = stripLongPrefix(longPath(target));
  struct {
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD subOffset, subLength, printOffset, printLength;
    wchar_t path[2048];
  } buf{};
  buf.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buf.subOffset = 0;
  buf.subLength = static_cast<WORD>(sub.size() * sizeof(wchar_t));
  buf.printOffset = static_cast<WORD>(buf.subLength + sizeof(wchar_t));
  buf.printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
  wmemcpy(buf.path, sub.c_str(), sub.size() + 1);
  wmemcpy(buf.path + sub.size() + 1, print.c_str(), print.size() + 1);
  buf.dataLength = static_cast<WORD>(8 + buf.printOffset + buf.printLength + sizeof(wchar_t));
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &buf, 8 + buf.dataLength, nullptr, 0, &got, nullptr);
  if (!ok) why = winErrorText(GetLastError());
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(longPath(link).c_str());
  return ok;
}

bool makeDirLink(const std::string& link, const std::string& target, std::string& why) {
  if (!CreateSymbolicLinkW(longPath(link).c_str(), toWide(target).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    why = winErrorText(GetLastError());  // without the privilege or developer mode
    return false;
  }
  if (GetFileAttributesW(longPath(link).c_str()) == INVALID_FILE_ATTRIBUTES) {
    why = "the call succeeded but made no link";  // wine 8
    return false;
  }
  return true;
}

// Both kinds of directory link: the walk reports them as links and stays out, removeTree removes the
// link and leaves what it leads to, the copy passes them over, and the cache never moves a tree that
// holds one (a copy is what reads through it).
void checkLinkNotEntered(bool (*make)(const std::string&, const std::string&, std::string&), const char* kind) {
  tempDir t("fx-win-");
  ASSERT_OK(put(t, "outside\\keep.txt", "keep"));
  ASSERT_OK(put(t, "tree\\a.txt", "a"));
  std::string why;
  if (!make(t / "tree\\link", t / "outside", why)) GTEST_SKIP() << "this system cannot make a " << kind << ": " << why;

  fileStatus st;
  ASSERT_OK(lstatPath(t / "tree\\link", st));
  EXPECT_EQ(st.kind, fileKind::symlink);
  ASSERT_OK(statPath(t / "tree\\link", st));
  EXPECT_EQ(st.kind, fileKind::directory);
  EXPECT_FALSE(resolvesInside(t / "tree", t / "tree\\link\\keep.txt"));

  std::vector<std::string> rels;
  std::vector<fileKind> kinds;
  walkTree(t / "tree", [&](const walkEntry& w) {
    rels.push_back(w.relPath);
    kinds.push_back(w.kind);
    return walkAction::proceed;
  });
  EXPECT_EQ(rels, (std::vector<std::string>{"", "a.txt", "link"}));
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[2], fileKind::symlink);

  error e = copyTree(t / "tree", t / "copy", "");
  ASSERT_OK(e);
  EXPECT_TRUE(pathExists(t / "copy\\a.txt"));
  EXPECT_FALSE(pathExists(t / "copy\\link"));
  EXPECT_FALSE(movableTree(t / "tree"));
  EXPECT_TRUE(movableTree(t / "copy"));

  // A link on the way into the destination ends the copy.
  e = copyTree(t / "tree\\a.txt", t / "tree\\link\\a.txt", "", t / "tree");
  EXPECT_TRUE(e);
  EXPECT_FALSE(pathExists(t / "outside\\a.txt"));

  e = removeTree(t / "tree");
  ASSERT_OK(e);
  EXPECT_FALSE(pathExists(t / "tree"));
  std::string got;
  ASSERT_OK(readFile(t / "outside\\keep.txt", got));
  EXPECT_EQ(got, "keep");
}

TEST(WinFilesTest, JunctionIsNotEntered) { checkLinkNotEntered(makeJunction, "junction"); }
TEST(WinFilesTest, DirectorySymlinkIsNotEntered) { checkLinkNotEntered(makeDirLink, "directory symbolic link"); }

TEST(WinFilesTest, CopyTreeCopiesFilesAndDirectories) {
  tempDir t("fx-win-");
  ASSERT_OK(put(t, "src\\top.txt", "top"));
  ASSERT_OK(put(t, "src\\d\\deep\\x.bin", std::string("\0\1\2", 3)));
  ASSERT_OK(put(t, "dst\\top.txt", "a longer old content"));
  error e = copyTree(t / "src", t / "dst", "");
  ASSERT_OK(e);
  std::string got;
  ASSERT_OK(readFile(t / "dst\\top.txt", got));
  EXPECT_EQ(got, "top");
  ASSERT_OK(readFile(t / "dst\\d\\deep\\x.bin", got));
  EXPECT_EQ(got, std::string("\0\1\2", 3));
  e = copyTree(t / "src", t / "elsewhere\\dst", "", t / "cache");
  EXPECT_TRUE(e);
}

TEST(WinFilesTest, CacheTreesMoveAndSwapWithinTheVolume) {
  tempDir t("fx-win-");
  ASSERT_OK(put(t, "work\\src\\dep\\a\\f.txt", "f"));
  ASSERT_OK(moveTree(t / "work\\src\\dep", t / "cache\\p\\dep", t / "cache"));
  EXPECT_FALSE(pathExists(t / "work\\src\\dep"));
  std::string got;
  ASSERT_OK(readFile(t / "cache\\p\\dep\\a\\f.txt", got));
  EXPECT_EQ(got, "f");
  // A place that is taken, or one outside the root, is refused.
  ASSERT_OK(put(t, "work\\src\\other\\g.txt", "g"));
  EXPECT_TRUE(moveTree(t / "work\\src\\other", t / "cache\\p\\dep", t / "cache"));
  EXPECT_TRUE(moveTree(t / "work\\src\\other", t / "elsewhere\\other", t / "cache"));
  EXPECT_TRUE(pathExists(t / "work\\src\\other\\g.txt"));

  ASSERT_OK(put(t, "cache\\p\\..spare\\dep", "the spare"));
  ASSERT_OK(exchangeTrees(t / "cache\\p\\..spare\\dep", t / "cache\\p\\dep", t / "cache"));
  ASSERT_OK(readFile(t / "cache\\p\\dep", got));
  EXPECT_EQ(got, "the spare");
  ASSERT_OK(readFile(t / "cache\\p\\..spare\\dep\\a\\f.txt", got));
  EXPECT_EQ(got, "f");

  ASSERT_OK(syncTree(t / "work\\src\\other", t / "cache\\p\\..spare\\dep", t / "work\\src"));
  EXPECT_FALSE(pathExists(t / "cache\\p\\..spare\\dep\\a"));
  ASSERT_OK(readFile(t / "cache\\p\\..spare\\dep\\g.txt", got));
  EXPECT_EQ(got, "g");
  ASSERT_OK(removeBelow(t / "cache\\p\\..spare\\dep", t / "cache"));
  EXPECT_FALSE(pathExists(t / "cache\\p\\..spare\\dep"));
}

TEST(WinFilesTest, ArtifactOpenStaysInsideRoot) {
  tempDir t("fx-win-");
  ASSERT_OK(put(t, "ws\\out\\app.zip", "zipdata"));
  ASSERT_OK(writeFile(t / "secret.txt", "no", 0644));
  artifactFile f;
  error e = openArtifact(t / "ws", t / "WS\\out\\APP.zip", f);
  ASSERT_OK(e);
  char buf[16];
  EXPECT_EQ(f.size, 7);
  EXPECT_EQ(readArtifact(f, buf, sizeof buf), 7);
  EXPECT_EQ(readArtifact(f, buf, sizeof buf), 0);
  EXPECT_TRUE(rewindArtifact(f));
  EXPECT_EQ(readArtifact(f, buf, 3), 3);
  closeArtifact(f);
  e = openArtifact(t / "ws", t / "ws\\..\\secret.txt", f);
  EXPECT_TRUE(e);
  e = openArtifact(t / "ws", t / "ws\\out", f);
  EXPECT_TRUE(e);
}

// What another program holds open in a work tree (an antivirus scanner, an indexer, a program that
// is just ending) delays its removal only while it is held: without sharing its deletion the file
// cannot be deleted yet (a sharing violation); with it, the deleted file lingers and keeps its folder
// from being removed. Either way the removal tries again for a few seconds.
TEST(WinFilesTest, RemovalWaitsForWhatIsHeldOpenBriefly) {
  for (DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(share);
    tempDir t("fx-win-");
    ASSERT_OK(put(t, "work\\b1\\src\\held.txt", "data"));
    ASSERT_OK(put(t, "work\\b1\\src\\other.txt", "data"));
    HANDLE h = CreateFileW(longPath(t / "work\\b1\\src\\held.txt").c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
      Sleep(300);
      CloseHandle(h);
    });
    error e = removeTree(t / "work\\b1");
    release.join();
    EXPECT_OK(e);
    EXPECT_FALSE(pathExists(t / "work\\b1"));
    EXPECT_TRUE(pathExists(t / "work"));
  }
}

// A file held for longer ends the removal with an error that names it; the rest of the tree is gone,
// and what is left is for the next start-up's sweep.
TEST(WinFilesTest, RemovalGivesUpOnAFileHeldForLong) {
  tempDir t("fx-win-");
  ASSERT_OK(put(t, "b1\\src\\held.txt", "data"));
  ASSERT_OK(put(t, "b1\\src\\other.txt", "data"));
  const std::string held = t / "b1\\src\\held.txt";
  HANDLE h = CreateFileW(longPath(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  error e = removeTree(t / "b1");
  CloseHandle(h);
  EXPECT_EQ(e.text.rfind("unlink " + held + ": ", 0), 0u) << e.text;
  EXPECT_TRUE(pathExists(held));
  EXPECT_FALSE(pathExists(t / "b1\\src\\other.txt"));
}

}  // namespace
}  // namespace fx
