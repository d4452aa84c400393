#include "logstream/line_reader.h"

#include <cstring>
#include <vector>

namespace fx {
namespace {

void discardRest(const readFn& r, std::vector<char>& buf) {
  while (r(buf.data(), buf.size()) > 0) {
  }
}

}  // namespace

void readLineRuns(const readFn& r, const std::function<void(std::string_view)>& emit) {
  std::vector<char> buf(lineReaderStartSize);
  size_t start = 0;  // first byte of the pending line
  size_t end = 0;    // end of the bytes read
  for (;;) {
    // The pending part of a line moves to the front once less than half the buffer is left after
    // it, so that reads stay large (each read is a system call and may wake the writer).
    if (start > 0 && buf.size() - end < buf.size() / 2) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() < lineReaderMaxSize) {
        buf.resize(std::min(buf.size() * 2, lineReaderMaxSize));
      } else {
        // A line (with its line feed) longer than the limit: nothing more is written.
        discardRest(r, buf);
        return;
      }
    }
    long long n = r(buf.data() + end, buf.size() - end);
    if (n <= 0) {
      // End of stream or a failed read: a last line without a line feed still counts. It is
      // shorter than the limit, as the buffer had room left for this read.
      if (n == 0 && end > start) emit(std::string_view(buf.data() + start, end - start));
      return;
    }
    const size_t scanFrom = end;
    end += static_cast<size_t>(n);
    // Everything up to the last line feed among the new bytes is whole lines.
    size_t cut = end;
    while (cut > scanFrom && buf[cut - 1] != '\n') cut--;
    if (cut > scanFrom) {
      emit(std::string_view(buf.data() + start, cut - start));
      start = cut;
    }
    if (start == end) start = end = 0;
  }
}

void readLines(const readFn& r, const std::function<void(std::string_view)>& emit) {
  readLineRuns(r, [&emit](std::string_view run) {
    while (!run.empty()) {
      runLine l = firstLine(run);
      emit(l.text);
      run.remove_prefix(l.taken);
    }
  });
}

}  // namespace fx
