// The line reader fed in pieces. The first three bytes choose the piece sizes and whether a line of
// about the limit's length goes into the stream; the rest is the stream. Property: the
// lines are those of a plain split (a line ends at a line feed; one carriage return before the end
// goes too; a last line without a line feed counts; a line longer than the limit comes as its first
// lineReaderCutLength bytes, and the reader tells its whole length).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logstream/line_reader.h"

namespace {

// The lines of s (views into s), and the lengths of the cut ones.
std::vector<std::string_view> referenceLines(std::string_view s, std::vector<size_t>& cuts) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    bool last = nl == std::string_view::npos;
    size_t end = last ? s.size() : nl;
    size_t withEnd = end - start + (last ? 0 : 1);
    std::string_view line = s.substr(start, end - start);
    if (last ? withEnd >= fx::lineReaderMaxSize : withEnd > fx::lineReaderMaxSize) {
      cuts.push_back(line.size() - (line.back() == '\r' ? 1 : 0));
      line = line.substr(0, fx::lineReaderCutLength);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (last) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const uint8_t sizeSeed = data[1];
  const uint8_t filler = data[2];
  std::string_view body = fx::fuzz::asText(data + 3, size - 3);

  std::string stream(body);
  if (mode & 0x80) {
    // A run of bytes right about the line limit (4 short of it to 3 beyond), put into the body at a
    // place the input picks: the line it lands in is at the limit, or just below or above it.
    size_t run = fx::lineReaderMaxSize - 4 + (filler & 7);
    size_t at = body.empty() ? 0 : (filler >> 3) * body.size() / 31;
    stream.insert(std::min(at, stream.size()), run, 'x');
  }
  std::vector<size_t> wantCuts;
  const std::vector<std::string_view> want = referenceLines(stream, wantCuts);

  // Piece sizes from a small generator seeded by the input: from single bytes to the whole stream.
  uint32_t state = sizeSeed * 2654435761u + 1;
  const size_t most = (mode & 1) ? stream.size() : (mode & 0x80) ? 65536 : (mode & 2) ? 7 : 4096;
  size_t pos = 0;
  long long reads = 0;
  fx::readFn r = [&](char* buf, size_t n) -> long long {
    if (++reads > 10000000) fx::fuzz::broken("the reader stops reading at the end of the stream");
    if (pos >= stream.size()) return 0;
    state = state * 1103515245u + 12345u;
    size_t k = std::min({n, 1 + (state >> 8) % most, stream.size() - pos});
    std::copy_n(stream.data() + pos, k, buf);
    pos += k;
    return static_cast<long long>(k);
  };

  size_t got = 0;
  std::vector<size_t> cuts;
  fx::readLines(
      r,
      [&](std::string_view line) {
        if (got >= want.size()) fx::fuzz::broken("the lines are those of the plain split", "a line too many");
        if (line != want[got]) {
          fx::fuzz::broken("the lines are those of the plain split", "line " + std::to_string(got) + " differs");
        }
        got++;
      },
      [&](size_t length) { cuts.push_back(length); });
  fx::fuzz::require(got == want.size(), "the lines are those of the plain split", "lines missing");
  fx::fuzz::require(cuts == wantCuts, "each cut line is told with its whole length");
  fx::fuzz::require(pos == stream.size(), "the whole stream is read");
  return 0;
}
