// The Windows command line: how each argument is quoted so that the C runtime and
// CommandLineToArgvW hand it to the child as exactly one argument, and how such a line is read.
#include "platform/text/quoting.h"

namespace fx {

std::string windowsQuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Backslashes before the closing quote are doubled so that it stays a closing quote.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Backslashes before a literal quote are doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += windowsQuoteArg(argv[i]);
  }
  return line;
}

std::vector<std::string> windowsSplitCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  size_t p = 0;
  const size_t n = line.size();
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };

  if (n == 0) return argv;

  // The program name: up to the first blank outside quotes; quotes toggle, backslashes are literal.
  {
    std::string prog;
    bool inQuotes = false;
    for (; p < n; ++p) {
      const char c = line[p];
      if (c == '"') {
        inQuotes = !inQuotes;
        continue;
      }
      if (!inQuotes && isBlank(c)) break;
      prog += c;
    }
    argv.push_back(std::move(prog));
  }

  for (;;) {
    while (p < n && isBlank(line[p])) ++p;
    if (p == n) break;
    std::string arg;
    bool inQuotes = false;
    for (;;) {
      size_t backslashes = 0;
      while (p < n && line[p] == '\\') {
        ++p;
        ++backslashes;
      }
      bool copy = true;
      if (p < n && line[p] == '"') {
        // 2n backslashes and a quote: n backslashes, and the quote opens or closes;
        // 2n+1 backslashes and a quote: n backslashes and a literal quote.
        if (backslashes % 2 == 0) {
          if (inQuotes && p + 1 < n && line[p + 1] == '"') {
            ++p;  // "" inside quotes is one literal quote, and the quoted part goes on
          } else {
            copy = false;
            inQuotes = !inQuotes;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      if (p == n || (!inQuotes && isBlank(line[p]))) break;
      if (copy) arg += line[p];
      ++p;
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

}  // namespace fx
