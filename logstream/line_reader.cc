#include "logstream/line_reader.h"

#include <cstring>
#include <vector>

namespace fx {

void readLineRuns(const readFn& r, const std::function<void(std::string_view)>& emit,
                  const std::function<void(size_t)>& cut) {
  std::vector<char> buf(lineReaderStartSize);
  size_t start = 0;  // first byte of the pending line
  size_t end = 0;    // end of the bytes read
  size_t fresh = 0;  // bytes at the end not yet looked at for line feeds
  for (;;) {
    if (fresh == 0) {
      // The pending part of a line moves to the front once less than half the buffer is left after
      // it, so that reads stay large (each read is a system call and may wake the writer).
      if (start > 0 && buf.size() - end < buf.size() / 2) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      if (end == buf.size() && buf.size() < lineReaderMaxSize) buf.resize(std::min(buf.size() * 2, lineReaderMaxSize));
      if (end == buf.size()) {
        // A line (with its line feed) longer than the limit; the buffer holds its first bytes and
        // nothing else. Its first lineReaderCutLength bytes stand for it, as a line of their own.
        const size_t held = end;
        const bool heldCr = buf[held - 1] == '\r';
        buf[lineReaderCutLength] = '\n';
        emit(std::string_view(buf.data(), lineReaderCutLength + 1));
        // The rest of it is read and dropped, up to its line feed; what follows is the next line.
        size_t length = held;
        bool lastCr = heldCr;
        size_t rest = 0;
        bool more = true;
        for (;;) {
          long long n = r(buf.data(), buf.size());
          if (n <= 0) {
            more = false;
            break;
          }
          const void* lf = std::memchr(buf.data(), '\n', static_cast<size_t>(n));
          if (lf == nullptr) {
            length += static_cast<size_t>(n);
            lastCr = buf[static_cast<size_t>(n) - 1] == '\r';
            continue;
          }
          const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf.data());
          length += at;
          if (at > 0) lastCr = buf[at - 1] == '\r';
          rest = static_cast<size_t>(n) - at - 1;
          std::memmove(buf.data(), buf.data() + at + 1, rest);
          break;
        }
        if (cut) cut(length - (lastCr ? 1 : 0));
        if (!more) return;
        start = 0;
        end = rest;
        fresh = rest;
        if (fresh == 0) continue;
      } else {
        long long n = r(buf.data() + end, buf.size() - end);
        if (n <= 0) {
          // End of stream or a failed read: a last line without a line feed still counts. It is
          // shorter than the limit, as the buffer had room left for this read.
          if (n == 0 && end > start) emit(std::string_view(buf.data() + start, end - start));
          return;
        }
        end += static_cast<size_t>(n);
        fresh = static_cast<size_t>(n);
      }
    }
    const size_t scanFrom = end - fresh;
    fresh = 0;
    // Everything up to the last line feed among the new bytes is whole lines.
    size_t upTo = end;
    while (upTo > scanFrom && buf[upTo - 1] != '\n') upTo--;
    if (upTo > scanFrom) {
      emit(std::string_view(buf.data() + start, upTo - start));
      start = upTo;
    }
    if (start == end) start = end = 0;
  }
}

void readLines(const readFn& r, const std::function<void(std::string_view)>& emit,
               const std::function<void(size_t)>& cut) {
  readLineRuns(
      r,
      [&emit](std::string_view run) {
        while (!run.empty()) {
          runLine l = firstLine(run);
          emit(l.text);
          run.remove_prefix(l.taken);
        }
      },
      cut);
}

}  // namespace fx
