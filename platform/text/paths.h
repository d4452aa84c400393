// Paths in both styles as pure functions; the host's style (hostPathStyle) is chosen at build time
// (text_posix.cc, text_win32.cc).
#pragma once

#include <string>
#include <string_view>

namespace fx {

enum class pathStyle { posix, windows };

// The host's style: posix on POSIX hosts, windows on Windows.
pathStyle hostPathStyle();

char separator(pathStyle st);
bool isSeparator(pathStyle st, char c);  // windows: '\\' and '/'; posix: '/'

// Lexical cleaning: separators unified (windows: '/' becomes '\\'), repeated separators collapsed,
// "." elements dropped, ".." removes the element before it (a leading ".." of a relative path stays,
// a ".." at the root is dropped), an empty result becomes ".". Windows keeps a volume name ("C:",
// "\\\\host\\share") in front.
std::string cleanPath(pathStyle st, std::string_view p);
// Joins the non-empty elements with the separator and cleans the result; all empty gives "".
std::string joinPath(pathStyle st, std::string_view a, std::string_view b);
std::string joinPath(pathStyle st, std::string_view a, std::string_view b, std::string_view c);

// windows: a drive letter followed by a separator, or a UNC share ("\\\\host\\share"); posix: leading '/'.
bool isAbsolutePath(pathStyle st, std::string_view p);
// windows: "C:" or "\\\\host\\share" at the start (its length); posix: 0.
size_t volumeNameLength(pathStyle st, std::string_view p);
// Last element (after trailing separators are removed); "" gives ".", all separators give the separator.
std::string baseName(pathStyle st, std::string_view p);
// Everything but the last element, cleaned.
std::string dirName(pathStyle st, std::string_view p);
// windows: every backslash turned into a forward slash; posix: unchanged.
std::string toSlash(pathStyle st, std::string_view p);

// Host-style shorthands.
inline std::string cleanPath(std::string_view p) { return cleanPath(hostPathStyle(), p); }
inline std::string joinPath(std::string_view a, std::string_view b) { return joinPath(hostPathStyle(), a, b); }
inline std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(hostPathStyle(), a, b, c);
}

}  // namespace fx
