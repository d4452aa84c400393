// The tree copy on Windows: the source is listed with the sorted directory listing and read without
// following links; on the destination side every file and directory is opened without following a
// link, and one found where the copy has to write ends it with an error. A reparse point that is no
// link (a deduplicated, compressed or cloud file) is copied as the file or directory it stands for.
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/files/copy_tree.h"
#include "platform/files/dirlist_win32_internal.h"
#include "platform/files/handle_win32_internal.h"
#include "platform/files/reparse_win32_internal.h"
#include "platform/files/win32_files_internal.h"
#include "platform/text/paths.h"

namespace fx {
namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

error opError(const char* op, const std::string& path, DWORD e) { return winPathError(op, path, e); }

// Creates the directory at path, or accepts an existing real directory (no link).
error makeDir(const std::string& path) {
  const std::wstring w = longPath(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  const DWORD e = GetLastError();
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return opError("mkdir", path, e);
  if (isLinkReparse(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagAt(w) : 0) ||
      !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return opError("mkdir", path, ERROR_DIRECTORY);
  return {};
}

// Opens path for reading; the handle is not a link and not a directory.
HANDLE openSource(const std::string& path, bool followLink, DWORD& err, bool& isDir) {
  isDir = false;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN;
  bool isLink = false;
  HANDLE h = followLink
                 ? CreateFileW(longPath(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, flags, nullptr)
                 : openNoFollow(longPath(path), GENERIC_READ, shareAll, OPEN_EXISTING, flags, isLink);
  if (h == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (isLink || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    err = ERROR_CANT_ACCESS_FILE;
    return INVALID_HANDLE_VALUE;
  }
  isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return h;
}

struct copier {
  linkFence contain;             // links are followed only to targets inside contain.root
  std::string srcPath, dstPath;  // the current entry
  std::unique_ptr<char[]> buf;
  std::vector<std::unique_ptr<dirListing>> levels;

  static constexpr DWORD bufSize = 128 * 1024;

  // Creates or truncates the file at dstPath (never through a link) and fills it from in (owned here).
  error copyFile(HANDLE in) {
    uniqueHandle src(in);
    bool isLink = false;
    uniqueHandle out(openNoFollow(longPath(dstPath), GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, isLink));
    if (!out) return opError("open", dstPath, GetLastError());
    if (isLink) return opError("open", dstPath, ERROR_CANT_ACCESS_FILE);
    FILE_END_OF_FILE_INFO eof{};
    if (!SetFileInformationByHandle(out.get(), FileEndOfFileInfo, &eof, sizeof eof))
      return opError("open", dstPath, GetLastError());
    if (!buf) buf = std::make_unique<char[]>(bufSize);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(src.get(), buf.get(), bufSize, &got, nullptr)) return opError("read", srcPath, GetLastError());
      if (got == 0) break;
      for (DWORD done = 0; done < got;) {
        DWORD put = 0;
        if (!WriteFile(out.get(), buf.get() + done, got - done, &put, nullptr))
          return opError("write", dstPath, GetLastError());
        done += put;
      }
    }
    if (!CloseHandle(out.release())) return opError("close", dstPath, GetLastError());
    return {};
  }

  enum class linkUse { file, passOver };
  // Opens the target of the link at srcPath for copying when it is a regular file inside the tree.
  linkUse openLink(HANDLE& h, std::string& why) {
    h = INVALID_HANDLE_VALUE;
    const linkCheck where = checkLink(contain, srcPath, "open", why);
    // A dangling link fails like any file that cannot be opened.
    if (where != linkCheck::inside) return where == linkCheck::outside ? linkUse::passOver : linkUse::file;
    DWORD err = 0;
    bool isDir = false;
    h = openSource(contain.target, false, err, isDir);
    if (h == INVALID_HANDLE_VALUE) {
      why = winPathError("open", srcPath, err).text;
      return linkUse::file;
    }
    if (isDir) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
      why = "link to a directory not followed";
      return linkUse::passOver;
    }
    return linkUse::file;
  }

  error copyDir(size_t depth) {
    if (levels.size() <= depth) levels.push_back(std::make_unique<dirListing>());
    dirListing& list = *levels[depth];
    if (const DWORD e = readSortedDir(srcPath, list); e != 0) return opError("readdirent", srcPath, e);
    const size_t srcLen = srcPath.size(), dstLen = dstPath.size();
    for (size_t i = 0; i < list.names.size(); ++i) {
      const std::string_view name = list.at(i);
      appendPathElement(srcPath, name);
      appendPathElement(dstPath, name);
      if (error err = copyEntry(list.names[i].attrs, list.names[i].tag, depth)) return err;
      srcPath.resize(srcLen);
      dstPath.resize(dstLen);
    }
    return {};
  }

  error copyEntry(DWORD attrs, DWORD tag, size_t depth) {
    if (isLinkReparse(attrs, tag)) {
      HANDLE in = INVALID_HANDLE_VALUE;
      std::string why;
      if (openLink(in, why) == linkUse::passOver) return {};
      if (in == INVALID_HANDLE_VALUE) return makeError(why);
      return copyFile(in);
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      if (error e = makeDir(dstPath)) return e;
      return copyDir(depth + 1);
    }
    if (attrs & FILE_ATTRIBUTE_DEVICE) return {};
    DWORD err = 0;
    bool isDir = false;
    HANDLE in = openSource(srcPath, false, err, isDir);
    if (in == INVALID_HANDLE_VALUE) return opError("open", srcPath, err);
    if (isDir) {
      CloseHandle(in);
      return {};
    }
    return copyFile(in);
  }
};

bool startsWithFolded(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && resolvedInside(prefix, s.substr(0, prefix.size()));
}

}  // namespace

error makeDstParents(const std::string& dst, const std::string& dstRoot) {
  const std::string parent = dirName(pathStyle::windows, dst);
  if (!dstRoot.empty()) {
    const std::string root = cleanPath(pathStyle::windows, dstRoot);
    std::string prefix = root;
    if (prefix.back() != '\\') prefix.push_back('\\');
    const std::string last = baseName(pathStyle::windows, dst);
    if (!startsWithFolded(dst, prefix) || dst.size() == prefix.size() || last == "..")
      return makeError("copy to " + dst + ": not inside " + dstRoot);
    // The root's own parents are the agent's and are created as the host resolves them.
    if (error e = makeDirs(root, 0755)) return e;
    std::string path = root;
    const std::string rest = parent.size() > root.size() ? parent.substr(prefix.size()) : std::string();
    for (size_t i = 0; i < rest.size();) {
      size_t j = rest.find('\\', i);
      if (j == std::string::npos) j = rest.size();
      appendPathElement(path, std::string_view(rest).substr(i, j - i));
      i = j + 1;
      if (error e = makeDir(path)) return e;
    }
    return {};
  }
  return makeDirs(parent, 0755);
}

error copyTree(const std::string& src, const std::string& dst, const std::string& containRoot,
               const std::string& dstRoot) {
  copier c;
  c.contain.root = containRoot.empty() ? src : containRoot;
  c.srcPath = cleanPath(pathStyle::windows, src);
  c.dstPath = cleanPath(pathStyle::windows, dst);

  const DWORD attrs = GetFileAttributesW(longPath(c.srcPath).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return opError("lstat", c.srcPath, GetLastError());
  HANDLE in = INVALID_HANDLE_VALUE;
  const bool link = isLinkReparse(attrs,
                                  (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagAt(longPath(c.srcPath)) : 0);
  const bool isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) && !link;
  if (link) {
    std::string why;
    if (c.openLink(in, why) == copier::linkUse::passOver) return makeError("copy " + c.srcPath + ": " + why);
    if (in == INVALID_HANDLE_VALUE) return makeError(why);
  } else if (!isDir) {
    if (attrs & FILE_ATTRIBUTE_DEVICE) return makeError("copy " + c.srcPath + ": not a regular file or directory");
    DWORD err = 0;
    bool dir = false;
    in = openSource(c.srcPath, false, err, dir);
    if (in == INVALID_HANDLE_VALUE) return opError("open", c.srcPath, err);
  }
  uniqueHandle source(in);
  if (error err = makeDstParents(c.dstPath, dstRoot)) return err;
  if (!isDir) return c.copyFile(source.release());
  if (error e = makeDir(c.dstPath)) return e;
  return c.copyDir(0);
}

}  // namespace fx
