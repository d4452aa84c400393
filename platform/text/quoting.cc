/*
 * Turns paths and words into text that ssh, a POSIX shell or docker parses back into the intended
 * value. The quoting functions first test whether the input can stand bare, and add quotes only
 * when it cannot. Two steps are layered for ssh file options: expansion characters are neutralised
 * first, then the result is quoted for splitting. For docker, the form of the argument is chosen
 * by whether the host path holds a stray colon.
 */
#include "platform/text/quoting.h"

namespace fx {

std::string sshFileName(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  // Only the first byte counts as a home reference: "~a%b" becomes "./~a%%b", while "a~b" stays as
  // it is.
  if (!path.empty() && path.front() == '~') out += "./";
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string sshIdentityArg(std::string_view path) {
  if (!path.empty() && path.front() == '~') return "./" + std::string(path);
  return std::string(path);
}

std::string sshUnquotableIn(std::string_view path) {
  // "${" is looked for first, so a path holding both is reported as "${"; a "$" without a brace is
  // not reported.
  if (path.find("${") != std::string_view::npos) return "${";
  if (path.find('%') != std::string_view::npos) return "%";
  return std::string();
}

namespace {

// What ssh would read differently in a bare option value: a blank or tab splits it, quotes and
// backslashes are taken as quoting, a leading "#" makes the rest a comment, and line ends and form
// feeds are dropped at either end.
bool sshNeedsQuotes(std::string_view v) {
  if (v.find_first_of(" \t\"'\\") != std::string_view::npos) return true;
  // front() and back() below need at least one byte, so an empty value leaves here, unquoted.
  if (v.empty()) return false;
  constexpr std::string_view edges = "\r\n\f";
  return v.front() == '#' || edges.find(v.front()) != std::string_view::npos ||
         edges.find(v.back()) != std::string_view::npos;
}

}  // namespace

std::string sshOptionValue(std::string_view value) {
  if (!sshNeedsQuotes(value)) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string sshFileOption(std::string_view keyword, std::string_view path) {
  // The keyword and "=" stay outside the quotes: IdentityFile with "~a b%" gives
  // IdentityFile="./~a b%%".
  return std::string(keyword) + "=" + sshOptionValue(sshFileName(path));
}

namespace {

bool shellBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string posixShellQuote(std::string_view word) {
  // An empty word must become '' because a bare one would vanish from the command line.
  bool bare = !word.empty();
  for (char c : word) bare = bare && shellBare(c);
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, writes an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string posixShellCommand(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += posixShellQuote(w);
  }
  return line;
}

std::string dockerMountField(std::string_view field) {
  const bool quoted = field.find_first_of(",\"\n\r") != std::string_view::npos ||
                      (!field.empty() && (field.front() == ' ' || field.front() == '\t'));
  if (!quoted) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool dockerVolumeCarries(pathStyle st, std::string_view hostPath) {
  size_t from = 0;
  // The search starts after the drive's colon, so "C:\x" passes in windows style; in posix style
  // "C:/x" counts as holding a colon.
  if (st == pathStyle::windows && hostPath.size() >= 2 && hostPath[1] == ':' &&
      ((hostPath[0] >= 'A' && hostPath[0] <= 'Z') || (hostPath[0] >= 'a' && hostPath[0] <= 'z')))
    from = 2;
  return hostPath.find(':', from) == std::string_view::npos;
}

std::vector<std::string> dockerBindArgs(pathStyle st, std::string_view hostPath, std::string_view target) {
  if (dockerVolumeCarries(st, hostPath)) return {"-v", std::string(hostPath) + ":" + std::string(target)};
  // Key and value are quoted as one field: "/a:b,c" onto "/t" gives
  // type=bind,"source=/a:b,c",target=/t.
  return {"--mount", "type=bind," + dockerMountField("source=" + std::string(hostPath)) + "," +
                         dockerMountField("target=" + std::string(target))};
}

}  // namespace fx
