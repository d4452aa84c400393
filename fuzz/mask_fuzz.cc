// Masking. The input cut at NULs: the last piece is the text, the others are secret values. Properties:
// the screened path (appendMasked over buildMaskIndex) gives exactly what the plain sequential maskAll
// gives, for the job's mask list and for the raw pieces as a mask list (short strings included); and the
// text taken as a run of lines is masked as maskAll masks each of its lines, their endings kept.
#include <cstdint>
#include <map>

#include "fuzz/fuzz_support.h"
#include "logstream/mask.h"

namespace {

void agree(const std::vector<std::string>& mask, std::string_view text) {
  std::string plain = fx::maskAll(text, mask);
  fx::maskIndex ix = fx::buildMaskIndex(mask);
  std::string fast;
  fx::appendMasked(ix, text, fast);
  fx::fuzz::require(fast == plain, "appendMasked gives what maskAll gives", fast + " <> " + plain);
  if (!fx::mayHoldMask(ix, text)) fx::fuzz::require(plain == text, "a text the screen passes holds no mask");

  std::string run, lineByLine;
  fx::appendMaskedRun(ix, text, run);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    size_t taken = lf == std::string_view::npos ? rest.size() : lf + 1;
    size_t end = lf == std::string_view::npos ? rest.size() : lf;
    if (end > 0 && rest[end - 1] == '\r') end--;
    lineByLine += fx::maskAll(rest.substr(0, end), mask);
    lineByLine += rest.substr(end, taken - end);
    rest.remove_prefix(taken);
  }
  fx::fuzz::require(run == lineByLine, "appendMaskedRun masks each line as maskAll does", run + " <> " + lineByLine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = fx::fuzz::splitAtNul(fx::fuzz::asText(data, size));
  std::string text = std::move(pieces.back());
  pieces.pop_back();
  if (pieces.size() > 64) pieces.resize(64);

  std::map<std::string, std::string> secrets;
  for (size_t i = 0; i < pieces.size(); i++) secrets["S" + std::to_string(i)] = pieces[i];
  agree(fx::buildMask(secrets), text);

  std::vector<std::string> raw;
  for (auto& p : pieces) {
    if (!p.empty()) raw.push_back(p);  // an empty mask string would match everywhere: never in a list
  }
  agree(raw, text);
  return 0;
}
