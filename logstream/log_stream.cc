#include "logstream/log_stream.h"

#include <chrono>

#include "logstream/line_reader.h"

namespace fx {
namespace {

constexpr int postAttempts = 3;
constexpr auto postPause = std::chrono::seconds(1);
constexpr auto tick = std::chrono::seconds(1);

bool postChunk(logStream& ls, int64_t seq, const std::string& chunk) {
  const std::string path = jobPath(ls.buildID, "/logs");
  const std::string body = logsBody(seq, chunk);
  for (int attempt = 1; attempt <= postAttempts; attempt++) {
    bool cancel = false;
    apiResult r = api(ls.cfg, ls.token, "POST", path, body,
                      [&](std::string_view reply) { return decodeLogsReply(reply, cancel); });
    if (!r.err) {
      if (cancel && ls.onCancel) ls.onCancel();
      return true;
    }
    std::this_thread::sleep_for(postPause);
  }
  return false;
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
  ls->flusher = std::thread(flusherTask, ls.get());
  return ls;
}

void line(logStream& ls, std::string_view s) {
  size_t length;
  if (mayHoldMask(ls.screen, s)) {
    std::string masked = maskAll(s, ls.mask);
    std::lock_guard<std::mutex> g(ls.mu);
    ls.buf.append(masked);
    ls.buf.push_back('\n');
    length = ls.buf.size();
  } else {
    std::lock_guard<std::mutex> g(ls.mu);
    ls.buf.append(s);
    ls.buf.push_back('\n');
    length = ls.buf.size();
  }
  if (length > logFlushThreshold) flush(ls);
}

void flush(logStream& ls) {
  std::string chunk;
  int64_t seq;
  {
    std::lock_guard<std::mutex> g(ls.mu);
    chunk.swap(ls.buf);
    seq = ls.seq;
    if (!chunk.empty()) ls.seq++;
  }
  if (chunk.empty()) return;
  postChunk(ls, seq, chunk);
}

void pipe(logStream& ls, const readFn& r) {
  readLines(r, [&ls](std::string_view l) { line(ls, l); });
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
