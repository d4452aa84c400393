// File-name patterns of the artifact upload: the matcher of one path element and the expansion of a
// whole pattern against the file system.
//
// A pattern is matched one path element at a time, so no wildcard ever crosses a separator. Within an
// element "*" matches any run of characters (the empty run included; "**" is the same as "*"), "?" one
// character, and "[...]" one character out of a class of single characters and ranges (a-z), negated
// by a "^" right after the "["; a class is never empty and is closed by "]". A "-" or "]" inside a
// class is taken only when escaped. Characters are UTF-8 code points (an invalid byte counts as one
// character); comparisons are case-sensitive.
//
// Windows style: "\\" and "/" are both separators, there is no escape character.
// POSIX style: "/" is the separator and "\\" escapes the character after it, also inside a class; a
// "\\" at the end of an element is malformed. An escape never protects a separator: the pattern is cut
// into elements at every separator first.
//
// A malformed element (an unclosed or empty class, a class bound that is an unescaped "-" or "]", a
// dangling escape) makes the whole pattern malformed, whatever the names it is compared with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/paths.h"

namespace fx {

enum class matchOutcome { noMatch, match, malformed };

// Whether s holds a character that makes it a pattern rather than a plain name: "*", "?", "[", and
// on POSIX also the escape "\\".
bool hasMeta(pathStyle st, std::string_view s);

// Matches one name (no separators) against one pattern element.
matchOutcome matchElement(pathStyle st, std::string_view pattern, std::string_view name);

// Matches a whole relative path against a whole pattern, element by element; both are cut at the
// style's separators (empty elements dropped). Used for tests and for callers without a file system.
matchOutcome matchPath(pathStyle st, std::string_view pattern, std::string_view path);

// Whether every element of the pattern is well formed.
bool wellFormed(pathStyle st, std::string_view pattern);

// Whether an artifact pattern is refused before any expansion: it contains ".." anywhere (also inside
// a name), it is absolute, or (Windows) it starts with a volume name ("C:x", "\\\\host\\share").
bool refusedArtifactPattern(pathStyle st, std::string_view pattern);

struct expansion {
  std::vector<std::string> matches;  // root joined with each matching relative path, host separator
  bool malformed = false;
};

// Expands a relative pattern under root with the host's rules. Root itself is taken as it is, never
// as a pattern. The pattern is cleaned first (a trailing separator and "." elements vanish). Without
// any meta character the pattern names one path, which matches when something exists there (not
// following a final link). Otherwise the leading plain elements name a directory and every later
// element is compared with the entries of the directories found so far (links to directories are
// followed), which come in byte-wise lexical order of their names, directory by directory. A
// directory that cannot be read contributes nothing.
expansion expandPattern(const std::string& root, std::string_view pattern);

}  // namespace fx
