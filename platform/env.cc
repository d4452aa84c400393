// Environment lists: resolving duplicate names.
#include <string_view>
#include <unordered_set>

#include "platform/env.h"

namespace fx {

namespace {

// The name of an entry: the text before the first "=" that is not its first character (Windows
// keeps per-drive entries such as "=C:=C:\\work"). npos when the entry has no name part.
size_t nameLength(std::string_view entry) {
  if (entry.empty()) return std::string_view::npos;
  return entry.find('=', 1);
}

std::string foldName(std::string_view name, bool foldCase) {
  std::string out(name);
  if (foldCase)
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> dedupEnv(const std::vector<std::string>& entries, bool foldCase) {
  std::vector<bool> keep(entries.size(), true);
  std::unordered_set<std::string> seen;
  for (size_t i = entries.size(); i-- > 0;) {
    size_t n = nameLength(entries[i]);
    if (n == std::string_view::npos) continue;  // no "=": kept as it is
    if (!seen.insert(foldName(std::string_view(entries[i]).substr(0, n), foldCase)).second) keep[i] = false;
  }
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i]) out.push_back(entries[i]);
  return out;
}

}  // namespace fx
