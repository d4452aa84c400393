// The per-job log sink: masks secret values, buffers lines, posts numbered chunks to the control plane
// every second (cfg.waits.logTick) and past 32768 bytes, and carries a cancellation request back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logstream/mask.h"
#include "plane/records.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/runtime/locks.h"
#include "platform/text/text.h"

namespace fx {

inline constexpr size_t logFlushThreshold = 32768;

// The log stream of one job. Its state is its own: every other part of the agent writes through
// the operations below, from any thread.
struct logStream {
  // Masks s, appends it with one line feed, and flushes on this thread once the buffer passes 32768
  // bytes.
  void line(std::string_view s);

  // line() of the printf-style text.
  template <class... A>
  void printf(std::string_view fmt, const A&... a) {
    line(format(fmt, {fmtArg(a)...}));
  }

  // Reads r line by line to its end and writes each line as line() would. Lines that arrive together
  // are appended under one hold of the lock, each in one piece and in order; the write whose append
  // takes the buffer past 32768 bytes ends the hold and flushes on this thread before the next line.
  // A line longer than the line reader keeps is cut (readLines): its first part is written, then
  // "[Ferrolux] line of N bytes cut at 1048575" with its whole length, then the lines after it.
  void pipe(const readFn& r);

  // Writes a run of whole lines as pipe() does (each ending with a line feed, but the last may lack
  // it; one carriage return before each line feed is removed), as if each line went through line().
  void lines(std::string_view run);

  // Takes the buffered text and posts it as the next chunk (3 attempts, cfg.waits.logRetry apart: 1 s).
  void flush();

  // Fires done and waits until the flusher task has made its final flush.
  void close();

  // The mask list: the job's secret values and their encoded forms, fixed for the stream's life.
  const std::vector<std::string>& maskValues() const { return mask; }

  // The text written and not yet posted.
  std::string pending();

 private:
  friend std::unique_ptr<logStream> newLogStream(const config& cfg, const std::string& token, const job& j,
                                                 cancelFunc onCancel, context stopped);

  void appendClean(std::string_view run);
  void postChunk(int64_t chunkSeq, const std::string& chunk);
  void recycle(std::string& used, std::string logStream::*spare);
  void flusherTask();

  config cfg;
  std::string token;
  std::string buildID;
  std::vector<std::string> mask;  // never changed after newLogStream
  cancelFunc onCancel;            // may be empty
  context stopped;                // may be null; once it ends, a failed post is retried without a pause

  mutex mu;  // guards buf, seq and the spares
  std::string buf FX_GUARDED_BY(mu);
  int64_t seq FX_GUARDED_BY(mu) = 0;
  // Storage handed back by finished flushes, so that the buffer and the message body of the next
  // chunk start out with room and are not grown (and faulted in) afresh for every chunk.
  std::string spareBuf FX_GUARDED_BY(mu);
  std::string spareBody FX_GUARDED_BY(mu);

  mutex doneMu;  // the one-shot done signal
  std::condition_variable doneCv;
  bool done FX_GUARDED_BY(doneMu) = false;
  std::thread flusher;

  maskIndex screen;  // fast screening of mask
};

// Starts the flusher task; does no input or output and cannot fail. Once stopped (the agent's stop)
// has ended, the pause before a failed chunk's next attempt ends at once.
std::unique_ptr<logStream> newLogStream(const config& cfg, const std::string& token, const job& j, cancelFunc onCancel,
                                        context stopped = nullptr);

}  // namespace fx
