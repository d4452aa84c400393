#include "logstream/log_stream.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "logstream/line_reader.h"
#include "plane/agent_metrics.h"
#include "plane/control_plane.h"
#include "platform/text/console_text.h"

namespace fx {
namespace {

constexpr int postAttempts = 3;

// Storage kept for the next chunk is bounded: one long line must not pin a large buffer.
constexpr size_t spareLimit = 4 * logFlushThreshold;
constexpr size_t bufReserve = 2 * logFlushThreshold;

}  // namespace

// Hands a finished string's storage back for reuse (under mu), unless it is too large.
void logStream::recycle(std::string& used, std::string logStream::*spare) {
  if (used.capacity() > spareLimit) return;
  used.clear();
  lockGuard g(mu);
  if ((this->*spare).capacity() < used.capacity()) (this->*spare).swap(used);
}

// A chunk that fails every attempt is dropped; its number is not used again, so the log has a gap.
void logStream::postChunk(int64_t chunkSeq, const std::string& chunk) {
  const std::string path = jobPath(buildID, "/logs");
  std::optional<std::string> body(std::in_place);
  {
    lockGuard g(mu);
    body->swap(spareBody);
  }
  appendLogsBody(*body, chunkSeq, chunk);
  const char* result = "dropped";
  for (int attempt = 1; attempt <= postAttempts; attempt++) {
    bool cancel = false;
    fx::result<apiReply> r = api(cfg, token, "POST", path, body,
                                 [&](std::string_view reply) { return decodeLogsReply(reply, cancel); });
    if (!r.err) {
      if (cancel && onCancel) onCancel();
      result = "sent";
      break;
    }
    (void)waitDone(stopped, cfg.waits.logRetry);
  }
  addCounter(logChunksMetric(), {result});
  addCounter(logBytesMetric(), {result}, static_cast<double>(chunk.size()));
  recycle(*body, &logStream::spareBody);
}

void logStream::flusherTask() {
  const auto tick = cfg.waits.logTick;
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    {
      uniqueLock g(doneMu);
      while (!done && g.waitUntil(doneCv, next)) {
      }
      if (done) break;
    }
    flush();
    // A flush that outlasts a tick delays the next one; missed ticks are not made up.
    next += tick;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
  flush();
}

std::unique_ptr<logStream> newLogStream(const config& cfg, const std::string& token, const job& j, cancelFunc onCancel,
                                        context stopped) {
  auto ls = std::make_unique<logStream>();
  ls->cfg = cfg;
  ls->token = token;
  ls->buildID = j.buildId;
  ls->mask = buildMask(j.secrets);
  // The shared build cache's credentials are the agent's own secrets, hidden in every job's log.
  for (const std::string* v : {&cfg.cacheStore.accessKey, &cfg.cacheStore.secretKey, &cfg.cacheStore.sessionToken}) {
    for (std::string& m : buildMask({{std::string(), *v}})) ls->mask.push_back(std::move(m));
  }
  ls->onCancel = std::move(onCancel);
  ls->stopped = std::move(stopped);
  ls->screen = buildMaskIndex(ls->mask);
  {
    lockGuard g(ls->mu);
    ls->buf.reserve(bufReserve);
  }
  ls->flusher = std::thread(&logStream::flusherTask, ls.get());
  return ls;
}

void logStream::line(std::string_view s) {
  std::string masked;  // stays empty, and s is appended as it is, in the usual case
  if (mayHoldMask(screen, s)) {
    appendMasked(screen, s, masked);
    s = masked;
  }
  size_t length;
  {
    lockGuard g(mu);
    buf.append(s);
    buf.push_back('\n');
    length = buf.size();
  }
  if (length > logFlushThreshold) flush();
}

// Appends the lines of a run that holds no mask string, under as few holds of mu as the threshold
// allows: a hold ends right after the append that takes the buffer past it, and that flush comes
// before the next line, as with one line() per line. Lines without a carriage return are already in
// their logged form in the run (text and line feed), so they go in as one piece, up to and including
// the line that crosses the threshold.
void logStream::appendClean(std::string_view run) {
  while (!run.empty()) {
    bool crossed = false;
    {
      lockGuard g(mu);
      while (!run.empty()) {
        // The line whose line feed is at or after `room` takes the buffer past the threshold.
        const size_t room = buf.size() < logFlushThreshold ? logFlushThreshold - buf.size() : 0;
        size_t take = run.size();
        if (room < run.size()) {
          const void* lf = std::memchr(run.data() + room, '\n', run.size() - room);
          if (lf != nullptr) take = static_cast<size_t>(static_cast<const char*>(lf) - run.data()) + 1;
        }
        std::string_view piece = run.substr(0, take);
        run.remove_prefix(take);
        if (std::memchr(piece.data(), '\r', piece.size()) == nullptr) {
          buf.append(piece);
          if (piece.back() != '\n') buf.push_back('\n');  // the stream's last line
        } else {
          // A carriage return before a line feed goes: line by line. Lines only get shorter that
          // way, so none before the piece's last can cross the threshold either.
          while (!piece.empty()) {
            runLine l = firstLine(piece);
            buf.append(l.text);
            buf.push_back('\n');
            piece.remove_prefix(l.taken);
          }
        }
        if (buf.size() > logFlushThreshold) {
          crossed = true;
          break;
        }
      }
    }
    if (crossed) flush();
  }
}

void logStream::lines(std::string_view run) {
  // One screening of the whole run clears all its lines at once in the usual case; otherwise the
  // run is masked line by line into a scratch copy that keeps each line's ending, which then goes in
  // as a clean run would.
  if (!mayHoldMask(screen, run)) {
    appendClean(run);
    return;
  }
  thread_local std::string masked;
  masked.clear();
  appendMaskedRun(screen, run, masked);
  appendClean(masked);
  if (masked.capacity() > spareLimit) std::string().swap(masked);
}

void logStream::flush() {
  std::string chunk;
  int64_t chunkSeq;
  {
    lockGuard g(mu);
    if (buf.empty()) return;  // nothing is posted, and no number is used
    // The chunk takes the bytes; the buffer goes on in the spare storage.
    chunk.swap(buf);
    buf.swap(spareBuf);
    chunkSeq = seq++;
  }
  postChunk(chunkSeq, chunk);
  recycle(chunk, &logStream::spareBuf);
}

void logStream::pipe(const readFn& r) {
  readLineRuns(
      r,
      [this](std::string_view run) {
        // Console programs on Windows write in the console's code page: what is not UTF-8 is decoded
        // before it is masked, so that the log shows the text and a secret with non-ASCII letters is
        // found in it.
        std::string decoded;
        lines(consoleOutputToUtf8(run, decoded) ? std::string_view(decoded) : run);
      },
      [this](size_t length) { printf("[Ferrolux] line of %d bytes cut at %d", length, lineReaderCutLength); });
}

void logStream::close() {
  {
    lockGuard g(doneMu);
    done = true;
  }
  doneCv.notify_all();
  if (flusher.joinable()) flusher.join();
}

std::string logStream::pending() {
  lockGuard g(mu);
  return buf;
}

}  // namespace fx
