// Lexical path rules for both styles. Windows paths accept '/' as well as '\\' as a separator and
// know drive volumes ("C:"), UNC shares ("\\\\host\\share") and device paths ("\\\\.\\", "\\\\?\\").
#include "platform/text/paths.h"

#include <initializer_list>

namespace fx {

namespace {

bool isSlashWin(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// s begins with prefix (separators matching either slash, letters in any case) and the prefix is
// followed by a separator or the end of s.
bool hasPrefixFoldWin(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSlashWin(prefix[i])) {
      if (!isSlashWin(s[i])) return false;
    } else if (upperAscii(prefix[i]) != upperAscii(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSlashWin(s[prefix.size()]);
}

// Length of "\\\\host\\share" style volume: everything up to the second separator after prefixLen.
size_t uncLength(std::string_view p, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < p.size(); ++i) {
    if (isSlashWin(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t windowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;  // drive letter
  if (p.empty() || !isSlashWin(p[0])) return 0;
  if (hasPrefixFoldWin(p, "\\\\.\\UNC")) return uncLength(p, 8);
  if (hasPrefixFoldWin(p, "\\\\.") || hasPrefixFoldWin(p, "\\\\?") || hasPrefixFoldWin(p, "\\??")) {
    // Local device path: the device name is part of the volume.
    if (p.size() == 3) return 3;
    std::string_view rest = p.substr(4);
    for (size_t i = 0; i < rest.size(); ++i)
      if (isSlashWin(rest[i])) return 4 + i;
    return p.size();
  }
  if (p.size() >= 2 && isSlashWin(p[1])) return uncLength(p, 2);
  return 0;
}

std::string fromSlash(pathStyle st, std::string s) {
  if (st == pathStyle::windows)
    for (char& c : s)
      if (c == '/') c = '\\';
  return s;
}

}  // namespace

char separator(pathStyle st) { return st == pathStyle::windows ? '\\' : '/'; }

bool isSeparator(pathStyle st, char c) { return st == pathStyle::windows ? isSlashWin(c) : c == '/'; }

size_t volumeNameLength(pathStyle st, std::string_view p) {
  return st == pathStyle::windows ? windowsVolumeLength(p) : 0;
}

std::string cleanPath(pathStyle st, std::string_view original) {
  const char sep = separator(st);
  const size_t volLen = volumeNameLength(st, original);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view p = original.substr(volLen);
  if (p.empty()) {
    if (volLen > 1 && isSeparator(st, original[0]))
      return fromSlash(st, std::string(original));  // a UNC share or a device prefix ("\\??") on its own
    return std::string(original) + ".";
  }

  const bool rooted = isSeparator(st, p[0]);
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backed over
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    // NOLINTNEXTLINE(bugprone-branch-clone): an empty element and "." are dropped alike, each its own case
    if (isSeparator(st, p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSeparator(st, p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSeparator(st, p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(st, out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !isSeparator(st, p[r]); ++r) out += p[r];
    }
  }
  if (out.empty()) out += '.';

  if (st == pathStyle::windows && volLen == 0 && p.substr(0, out.size()) != out) {
    // Cleaning must not turn a relative path into one with a volume ("a/../c:" must not become
    // "c:") nor into a device path ("\\a\\..\\??\\c:" must not become "\\??\\c:").
    for (char c : out) {
      if (isSlashWin(c)) break;
      if (c == ':') {
        out.insert(0, ".\\");
        return fromSlash(st, std::move(out));
      }
    }
    if (out.size() >= 3 && isSlashWin(out[0]) && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
  }
  return fromSlash(st, std::string(vol) + out);
}

namespace {

std::string joinElements(pathStyle st, std::initializer_list<std::string_view> elems) {
  std::string b;
  if (st == pathStyle::posix) {
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (!b.empty()) b += '/';
      b += e;
    }
    return b.empty() ? b : cleanPath(st, b);
  }
  char last = 0;
  for (std::string_view e : elems) {
    // NOLINTNEXTLINE(bugprone-branch-clone): each case of the join, with its reason
    if (b.empty()) {
      // the first non-empty element is taken as it is
    } else if (isSlashWin(last)) {
      // Do not make a UNC path ("\\\\...") out of elements that are not one.
      while (!e.empty() && isSlashWin(e[0])) e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || isSlashWin(e[2]))) b += ".\\";
    } else if (last == ':') {
      // "C:" joined with "f" stays relative to the drive's current directory: "C:f".
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  return b.empty() ? b : cleanPath(st, b);
}

}  // namespace

std::string joinPath(pathStyle st, std::string_view a, std::string_view b) { return joinElements(st, {a, b}); }

std::string joinPath(pathStyle st, std::string_view a, std::string_view b, std::string_view c) {
  return joinElements(st, {a, b, c});
}

bool isAbsolutePath(pathStyle st, std::string_view p) {
  if (st == pathStyle::posix) return !p.empty() && p[0] == '/';
  const size_t l = windowsVolumeLength(p);
  if (l == 0) return false;
  if (isSlashWin(p[0]) && isSlashWin(p[1])) return true;  // UNC or device path
  p.remove_prefix(l);
  return !p.empty() && isSlashWin(p[0]);
}

std::string baseName(pathStyle st, std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSeparator(st, p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeNameLength(st, p));
  size_t i = p.size();
  while (i > 0 && !isSeparator(st, p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, separator(st));
  return std::string(p);
}

std::string dirName(pathStyle st, std::string_view p) {
  const size_t volLen = volumeNameLength(st, p);
  size_t i = p.size();
  while (i > volLen && !isSeparator(st, p[i - 1])) --i;
  std::string dir = cleanPath(st, p.substr(volLen, i - volLen));
  std::string vol = fromSlash(st, std::string(p.substr(0, volLen)));
  if (dir == "." && volLen > 2) return vol;  // a UNC share
  return vol + dir;
}

std::string toSlash(pathStyle st, std::string_view p) {
  std::string s(p);
  if (st == pathStyle::windows)
    for (char& c : s)
      if (c == '\\') c = '/';
  return s;
}

}  // namespace fx
