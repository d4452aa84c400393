/*
 * Rewrites console output line by line: one scan decides whether the run needs any work, then the
 * same check on each line decides between copying it and passing it to the caller's decoder.
 */
#include "platform/text/console_text.h"

#include <cstring>

#include "platform/text/utf8.h"

namespace fx {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = decodeUtf8(s.substr(i), cp);
    // A length of 0 means no valid sequence starts at i; going on would leave the loop standing
    // still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool decodeInvalidLines(std::string_view run, std::string& out,
                        const std::function<void(std::string_view, std::string&)>& decode) {
  if (validUtf8(run)) return false;
  out.clear();
  out.reserve(run.size() + run.size() / 2);
  while (!run.empty()) {
    const void* lf = std::memchr(run.data(), '\n', run.size());
    const size_t taken = lf ? static_cast<size_t>(static_cast<const char*>(lf) - run.data()) + 1 : run.size();
    std::string_view line = run.substr(0, taken);
    run.remove_prefix(taken);
    size_t textLen = line.size();
    if (textLen > 0 && line[textLen - 1] == '\n') --textLen;
    // For "ab\r\n" textLen goes from 4 to 3 to 2, so decode sees "ab" and the "\r\n" is appended
    // untouched.
    if (textLen > 0 && line[textLen - 1] == '\r') --textLen;
    const std::string_view text = line.substr(0, textLen);
    if (validUtf8(text)) {
      out.append(line);
    } else {
      decode(text, out);
      out.append(line.substr(textLen));
    }
  }
  return true;
}

}  // namespace fx
