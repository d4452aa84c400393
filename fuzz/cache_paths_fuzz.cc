// Path cleaning and the cache's containment check, in both path styles. The first byte picks the style,
// the rest is a root and a relative path cut at the first NUL. Properties: cleaning is idempotent; an
// accepted path begins with the cleaned root and one separator, is clean, and what follows the root
// is a non-empty run of plain elements (no "." or "..").
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/text/paths.h"
#include "workspace/cache_paths.h"

namespace {

using fx::pathStyle;

void checkClean(pathStyle st, std::string_view p) {
  std::string once = fx::cleanPath(st, p);
  fx::fuzz::require(!once.empty(), "a cleaned path is never empty", p);
  fx::fuzz::require(fx::cleanPath(st, once) == once, "cleaning is idempotent", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pathStyle st = data[0] & 1 ? pathStyle::windows : pathStyle::posix;
  auto [root, rel] = fx::fuzz::cutAtNul(fx::fuzz::asText(data + 1, size - 1));

  checkClean(st, root);
  checkClean(st, rel);
  (void)fx::joinPath(st, root, rel);
  (void)fx::baseName(st, rel);
  (void)fx::dirName(st, rel);

  fx::subPath sp = fx::safeSubPath(st, root, rel);
  if (!sp.ok) {
    fx::fuzz::require(sp.path.empty(), "a refused path is empty");
    return 0;
  }
  std::string prefix = fx::cleanPath(st, root);
  prefix.push_back(fx::separator(st));
  fx::fuzz::require(sp.path.starts_with(prefix) && sp.path.size() > prefix.size(),
                    "an accepted path lies strictly inside the root", sp.path);
  fx::fuzz::require(fx::cleanPath(st, sp.path) == sp.path, "an accepted path is clean", sp.path);

  std::string_view tail = std::string_view(sp.path).substr(prefix.size());
  size_t start = 0;
  for (size_t i = 0; i <= tail.size(); i++) {
    if (i < tail.size() && !fx::isSeparator(st, tail[i])) continue;
    std::string_view elem = tail.substr(start, i - start);
    fx::fuzz::require(!elem.empty() && elem != "." && elem != "..", "below the root there are only plain elements",
                      sp.path);
    start = i + 1;
  }
  return 0;
}
