#include "logstream/log_stream.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "logstream/line_reader.h"
#include "plane/control_plane.h"

namespace fx {
namespace {

constexpr int postAttempts = 3;
constexpr auto postPause = std::chrono::seconds(1);
constexpr auto tick = std::chrono::seconds(1);

// Storage kept for the next chunk is bounded: one long line must not pin a large buffer.
constexpr size_t spareLimit = 4 * logFlushThreshold;
constexpr size_t bufReserve = 2 * logFlushThreshold;

// Hands a finished string's storage back for reuse (under mu), unless it is too large.
void recycle(logStream& ls, std::string& used, std::string logStream::*spare) {
  if (used.capacity() > spareLimit) return;
  used.clear();
  std::lock_guard<std::mutex> g(ls.mu);
  if ((ls.*spare).capacity() < used.capacity()) (ls.*spare).swap(used);
}

// A chunk that fails every attempt is dropped; its number is not used again, so the log has a gap.
void postChunk(logStream& ls, int64_t seq, const std::string& chunk) {
  const std::string path = jobPath(ls.buildID, "/logs");
  std::optional<std::string> body(std::in_place);
  {
    std::lock_guard<std::mutex> g(ls.mu);
    body->swap(ls.spareBody);
  }
  appendLogsBody(*body, seq, chunk);
  for (int attempt = 1; attempt <= postAttempts; attempt++) {
    bool cancel = false;
    apiResult r = api(ls.cfg, ls.token, "POST", path, body,
                      [&](std::string_view reply) { return decodeLogsReply(reply, cancel); });
    if (!r.err) {
      if (cancel && ls.onCancel) ls.onCancel();
      break;
    }
    std::this_thread::sleep_for(postPause);
  }
  recycle(ls, *body, &logStream::spareBody);
}

void flusherTask(logStream* ls) {
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(ls->doneMu);
      if (ls->doneCv.wait_until(g, next, [ls] { return ls->done; })) break;
    }
    flush(*ls);
    // A flush that outlasts a tick delays the next one; missed ticks are not made up.
    next += tick;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
  flush(*ls);
}

}  // namespace

std::unique_ptr<logStream> newLogStream(const config& cfg, const std::string& token, const job& j, cancelFunc onCancel) {
  auto ls = std::make_unique<logStream>();
  ls->cfg = cfg;
  ls->token = token;
  ls->buildID = j.buildId;
  ls->mask = buildMask(j.secrets);
  ls->onCancel = std::move(onCancel);
  ls->screen = buildMaskIndex(ls->mask);
  ls->buf.reserve(bufReserve);
  ls->flusher = std::thread(flusherTask, ls.get());
  return ls;
}

void line(logStream& ls, std::string_view s) {
  std::string masked;  // stays empty, and s is appended as it is, in the usual case
  if (mayHoldMask(ls.screen, s)) {
    masked = maskAll(s, ls.mask);
    s = masked;
  }
  size_t length;
  {
    std::lock_guard<std::mutex> g(ls.mu);
    ls.buf.append(s);
    ls.buf.push_back('\n');
    length = ls.buf.size();
  }
  if (length > logFlushThreshold) flush(ls);
}

namespace {

// Appends the lines of a run that holds no mask string, under as few holds of mu as the threshold
// allows: a hold ends right after the append that takes the buffer past it, and that flush comes
// before the next line, as with one line() per line. Lines without a carriage return are already in
// their logged form in the run (text and line feed), so they go in as one piece, up to and including
// the line that crosses the threshold.
void appendClean(logStream& ls, std::string_view run) {
  while (!run.empty()) {
    bool crossed = false;
    {
      std::lock_guard<std::mutex> g(ls.mu);
      while (!run.empty()) {
        // The line whose line feed is at or after `room` takes the buffer past the threshold.
        const size_t room = ls.buf.size() < logFlushThreshold ? logFlushThreshold - ls.buf.size() : 0;
        size_t take = run.size();
        if (room < run.size()) {
          const void* lf = std::memchr(run.data() + room, '\n', run.size() - room);
          if (lf != nullptr) take = static_cast<size_t>(static_cast<const char*>(lf) - run.data()) + 1;
        }
        std::string_view piece = run.substr(0, take);
        run.remove_prefix(take);
        if (std::memchr(piece.data(), '\r', piece.size()) == nullptr) {
          ls.buf.append(piece);
          if (piece.back() != '\n') ls.buf.push_back('\n');  // the stream's last line
        } else {
          // A carriage return before a line feed goes: line by line. Lines only get shorter that
          // way, so none before the piece's last can cross the threshold either.
          while (!piece.empty()) {
            runLine l = firstLine(piece);
            ls.buf.append(l.text);
            ls.buf.push_back('\n');
            piece.remove_prefix(l.taken);
          }
        }
        if (ls.buf.size() > logFlushThreshold) {
          crossed = true;
          break;
        }
      }
    }
    if (crossed) flush(ls);
  }
}

}  // namespace

void lines(logStream& ls, std::string_view run) {
  // One screening of the whole run clears all its lines at once in the usual case; otherwise the
  // lines that may hold a mask string go through line() one by one, the rest in batches.
  if (!mayHoldMask(ls.screen, run)) {
    appendClean(ls, run);
    return;
  }
  std::string_view batch = run.substr(0, 0);
  while (!run.empty()) {
    runLine l = firstLine(run);
    if (mayHoldMask(ls.screen, l.text)) {
      appendClean(ls, batch);
      line(ls, l.text);
      run.remove_prefix(l.taken);
      batch = run.substr(0, 0);
    } else {
      run.remove_prefix(l.taken);
      batch = std::string_view(batch.data(), batch.size() + l.taken);
    }
  }
  appendClean(ls, batch);
}

void flush(logStream& ls) {
  std::string chunk;
  int64_t seq;
  {
    std::lock_guard<std::mutex> g(ls.mu);
    if (ls.buf.empty()) return;  // nothing is posted, and no number is used
    // The chunk takes the bytes; the buffer goes on in the spare storage.
    chunk.swap(ls.buf);
    ls.buf.swap(ls.spareBuf);
    seq = ls.seq++;
  }
  postChunk(ls, seq, chunk);
  recycle(ls, chunk, &logStream::spareBuf);
}

void pipe(logStream& ls, const readFn& r) {
  readLineRuns(r, [&ls](std::string_view run) { lines(ls, run); });
}

void close(logStream& ls) {
  {
    std::lock_guard<std::mutex> g(ls.doneMu);
    ls.done = true;
  }
  ls.doneCv.notify_all();
  if (ls.flusher.joinable()) ls.flusher.join();
}

}  // namespace fx
