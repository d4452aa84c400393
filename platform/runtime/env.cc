// Environment lists: resolving duplicate names; setting a variable of this process.
#include <string_view>
#include <unordered_set>

#include "platform/runtime/env.h"
#include "platform/text/text.h"

namespace fx {

namespace {

// The name of an entry: the text before the first "=" that is not its first character (Windows
// keeps per-drive entries such as "=C:=C:\\work"). npos when the entry has no name part.
size_t nameLength(std::string_view entry) {
  if (entry.empty()) return std::string_view::npos;
  return entry.find('=', 1);
}

}  // namespace

error setProcessEnv(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return makeError("setenv " + quote(name) + ": invalid name");
  return setHostEnv(name, value);
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& entries, bool foldCase) {
  std::vector<bool> keep(entries.size(), true);
  std::unordered_set<std::string> seen;
  for (size_t i = entries.size(); i-- > 0;) {
    size_t n = nameLength(entries[i]);
    if (n == std::string_view::npos) continue;  // no "=": kept as it is
    std::string_view name = std::string_view(entries[i]).substr(0, n);
    if (!seen.insert(foldCase ? toLowerAscii(name) : std::string(name)).second) keep[i] = false;
  }
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i]) out.push_back(entries[i]);
  return out;
}

}  // namespace fx
