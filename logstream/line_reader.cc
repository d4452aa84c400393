#include "logstream/line_reader.h"

#include <cstring>
#include <vector>

namespace fx {
namespace {

inline std::string_view chopCR(const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') n--;
  return std::string_view(p, n);
}

void discardRest(const readFn& r, std::vector<char>& buf) {
  while (r(buf.data(), buf.size()) > 0) {
  }
}

}  // namespace

void readLines(const readFn& r, const std::function<void(std::string_view)>& emit) {
  std::vector<char> buf(lineReaderStartSize);
  size_t start = 0;  // first byte of the pending line
  size_t end = 0;    // end of the bytes read
  for (;;) {
    if (end == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else if (buf.size() < lineReaderMaxSize) {
        buf.resize(std::min(buf.size() * 2, lineReaderMaxSize));
      } else {
        // A line (with its line feed) longer than the limit: nothing more is written.
        discardRest(r, buf);
        return;
      }
    }
    long long n = r(buf.data() + end, buf.size() - end);
    if (n <= 0) {
      // End of stream or a failed read: a last line without a line feed still counts.
      if (n == 0 && end > start) {
        if (end - start >= lineReaderMaxSize) return;
        emit(chopCR(buf.data() + start, end - start));
      }
      return;
    }
    size_t scanFrom = end;
    end += static_cast<size_t>(n);
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scanFrom, '\n', end - scanFrom));
      if (!nl) break;
      size_t pos = static_cast<size_t>(nl - buf.data());
      emit(chopCR(buf.data() + start, pos - start));
      start = pos + 1;
      scanFrom = start;
    }
    if (start == end) start = end = 0;
  }
}

}  // namespace fx
