#include "workspace/zstd_thread.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fx {

namespace {

constexpr size_t blockSize = 128 * 1024;
constexpr size_t blocksInFlight = 4;
// The largest window a frame may ask the decompressor for: 8 MiB, what zstd's levels up to 19 use;
// the agent's own archives use 2 MiB.
constexpr int windowLogMax = 23;
// Where the library has worker threads of its own, the compression runs on two of them, in jobs of
// 512 KiB (the smallest it takes): a little over twice the speed of one, for about 2 MB more, where
// its own default jobs would cost some 30 MB.
constexpr int compressWorkers = 2;
constexpr int compressJobSize = 512 * 1024;

using block = std::vector<char>;

// The blocks between the side that fills them and the side that empties them, in order.
struct handover {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<block> filled;
  std::vector<block> empty;
  bool ended = false;      // the filling side has handed over its last block
  bool abandoned = false;  // one side has stopped early; the other stops too

  handover() {
    for (size_t i = 0; i < blocksInFlight; ++i) empty.emplace_back().reserve(blockSize);
  }

  // For the filling side: an empty block to fill, waiting for one; false once abandoned.
  bool takeEmpty(block& out) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return abandoned || !empty.empty(); });
    if (abandoned) return false;
    out = std::move(empty.back());
    empty.pop_back();
    out.clear();
    return true;
  }
  void hand(block&& b) {
    std::lock_guard lock(mu);
    filled.push_back(std::move(b));
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mu);
    abandoned = true;
    changed.notify_all();
  }

  enum class taken { block, end, abandoned };
  // For the emptying side: the next filled block, waiting for one.
  taken takeFilled(block& out) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return abandoned || ended || !filled.empty(); });
    if (abandoned) return taken::abandoned;
    if (filled.empty()) return taken::end;
    out = std::move(filled.front());
    filled.pop_front();
    return taken::block;
  }
  void giveBack(block&& b) {
    std::lock_guard lock(mu);
    empty.push_back(std::move(b));
    changed.notify_all();
  }
};

error zstdError(std::string_view what, size_t code) {
  return makeError(std::string("zstd: ") + std::string(what) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

error compressOnThread(int level, const byteSink& sink, const std::function<error(const byteSink& write)>& produce) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return makeError("zstd: out of memory");
  for (const auto& [param, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    const size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(r)) return zstdError("set up", r);
  }
  // A library built without them refuses the workers: the compression then runs on this one thread.
  if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, compressWorkers))) {
    const size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, compressJobSize);
    if (ZSTD_isError(r)) return zstdError("set up", r);
  }

  handover h;
  error compressErr;
  std::thread compressor([&] {
    block out(ZSTD_CStreamOutSize()), in;
    for (;;) {
      const handover::taken t = h.takeFilled(in);
      if (t == handover::taken::abandoned) return;
      const ZSTD_EndDirective mode = t == handover::taken::end ? ZSTD_e_end : ZSTD_e_continue;
      ZSTD_inBuffer src{in.data(), t == handover::taken::end ? 0 : in.size(), 0};
      for (;;) {
        ZSTD_outBuffer dst{out.data(), out.size(), 0};
        const size_t left = ZSTD_compressStream2(cctx.get(), &dst, &src, mode);
        if (ZSTD_isError(left))
          compressErr = zstdError("compress", left);
        else if (dst.pos > 0 && !sink(out.data(), dst.pos))
          compressErr = makeError("the output stopped taking data");
        if (compressErr) {
          h.abandon();
          return;
        }
        if (mode == ZSTD_e_end ? left == 0 : src.pos == src.size) break;
      }
      if (mode == ZSTD_e_end) return;
      h.giveBack(std::move(in));
    }
  });

  block cur;
  bool open = h.takeEmpty(cur);
  const byteSink write = [&](const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (open && n > 0) {
      const size_t k = std::min(n, blockSize - cur.size());
      cur.insert(cur.end(), p, p + k);
      p += k;
      n -= k;
      if (cur.size() == blockSize) {
        h.hand(std::move(cur));
        open = h.takeEmpty(cur);
      }
    }
    return open;
  };
  error err = produce(write);
  if (!err && open) {
    if (!cur.empty()) h.hand(std::move(cur));
    h.end();
  } else {
    h.abandon();
  }
  compressor.join();
  if (compressErr) return compressErr;
  return err;
}

error decompressOnThread(const byteSource& source, const std::function<error(const byteSource& read)>& consume) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return makeError("zstd: out of memory");
  if (const size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLogMax); ZSTD_isError(r))
    return zstdError("set up", r);

  handover h;
  error decompressErr;
  std::thread decompressor([&] {
    block in(ZSTD_DStreamInSize()), out;
    ZSTD_inBuffer src{in.data(), 0, 0};
    size_t left = 1;  // what zstd still expects of the frame; 0 when it ended whole
    bool full = false;
    if (!h.takeEmpty(out)) return;
    out.resize(blockSize);
    size_t used = 0;
    const auto fail = [&](error e) {
      decompressErr = std::move(e);
      h.abandon();
    };
    for (;;) {
      // Output that filled the block may still be pending in zstd: flushed before more is read.
      if (src.pos == src.size && !full) {
        const long long n = source(in.data(), in.size());
        if (n < 0) return fail(makeError("read: failed"));
        if (n == 0) break;
        src = ZSTD_inBuffer{in.data(), static_cast<size_t>(n), 0};
      }
      ZSTD_outBuffer dst{out.data() + used, blockSize - used, 0};
      left = ZSTD_decompressStream(dctx.get(), &dst, &src);
      if (ZSTD_isError(left)) return fail(zstdError("decompress", left));
      used += dst.pos;
      full = used == blockSize;
      if (full) {
        h.hand(std::move(out));
        if (!h.takeEmpty(out)) return;
        out.resize(blockSize);
        used = 0;
      }
    }
    if (left != 0) return fail(makeError("zstd: the stream is truncated"));
    out.resize(used);
    if (used > 0) h.hand(std::move(out));
    h.end();
  });

  block cur;
  size_t at = 0;
  bool holding = false;
  const byteSource read = [&](char* buf, size_t n) -> long long {
    while (at == cur.size()) {
      if (holding) h.giveBack(std::move(cur));
      holding = false;
      cur.clear();
      at = 0;
      const handover::taken t = h.takeFilled(cur);
      if (t == handover::taken::end) return 0;
      if (t == handover::taken::abandoned) return -1;
      holding = true;
    }
    const size_t k = std::min(n, cur.size() - at);
    std::memcpy(buf, cur.data() + at, k);
    at += k;
    return static_cast<long long>(k);
  };
  error err = consume(read);
  if (!err) {
    // The rest of the stream is read too, so that its end and checksum are checked: a consumer
    // that stops at the end of its own data has not seen whether the bytes it took were whole.
    char rest[4096];
    while (read(rest, sizeof rest) > 0) {
    }
  }
  h.abandon();
  decompressor.join();
  if (decompressErr) return decompressErr;
  return err;
}

}  // namespace fx
