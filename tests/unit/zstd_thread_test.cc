// zstd on a thread of its own: a stream many blocks long comes back whole; a side that stops early
// (a full disk under the sink, a refused archive entry, a broken read) ends both sides with that
// side's error and no hang; damaged, truncated and oversized-window streams are refused, also when
// the consumer has stopped reading before their end.
#include "workspace/zstd_thread.h"

#include <zstd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/expect_ok.h"

namespace fx {
namespace {

// Text-like and random parts, so that zstd both shrinks and stores blocks: about 3 MB.
std::string sample() {
  std::mt19937 gen(7);
  std::string s;
  while (s.size() < 3'000'000) {
    s += "module.exports = function value(options) { return options.length; };\n";
    for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>(gen()));
  }
  return s;
}

// Hands data to write in pieces of 10000 bytes; an error once stopAt bytes are handed, if set.
error produceFrom(const std::string& data, const byteSink& write, size_t stopAt = std::string::npos) {
  for (size_t at = 0; at < data.size(); at += 10000) {
    if (at >= stopAt) return makeError("the walk failed");
    if (!write(data.data() + at, std::min<size_t>(10000, data.size() - at))) return makeError("write refused");
  }
  return noError();
}

std::string compress(const std::string& data) {
  std::string out;
  EXPECT_OK(compressOnThread(
      3,
      [&](const void* d, size_t n) {
        out.append(static_cast<const char*>(d), n);
        return true;
      },
      [&](const byteSink& write) { return produceFrom(data, write); }));
  return out;
}

byteSource sourceOf(const std::string& data, size_t& at) {
  return [&data, &at](char* buf, size_t n) -> long long {
    const size_t k = std::min(n, data.size() - at);
    std::copy_n(data.data() + at, k, buf);
    at += k;
    return static_cast<long long>(k);
  };
}

// Decompresses data; the consumer reads at most limit bytes, then stops without an error.
error decompress(const std::string& data, std::string& out, size_t limit = std::string::npos) {
  size_t at = 0;
  return decompressOnThread(sourceOf(data, at), [&](const byteSource& read) {
    char buf[7000];  // not a divisor of the block size
    while (out.size() < limit) {
      const long long n = read(buf, sizeof buf);
      if (n < 0) return makeError("read failed");
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return noError();
  });
}

TEST(ZstdThreadTest, AStreamOfManyBlocksComesBackWhole) {
  const std::string data = sample();
  const std::string packed = compress(data);
  EXPECT_LT(packed.size(), data.size());
  std::string back;
  ASSERT_OK(decompress(packed, back));
  EXPECT_TRUE(back == data) << back.size() << " bytes of " << data.size();
  // Two frames one after the other read as one stream.
  std::string twice;
  ASSERT_OK(decompress(packed + packed, twice));
  EXPECT_TRUE(twice == data + data);
}

TEST(ZstdThreadTest, ASideThatStopsEndsBothWithItsError) {
  const std::string data = sample();
  {
    // The sink refuses after 100 KB: the producer is told to stop, the compressor's error comes back.
    size_t taken = 0;
    bool producerStopped = false;
    const error err = compressOnThread(
        3,
        [&](const void*, size_t n) {
          taken += n;
          return taken < 100'000;
        },
        [&](const byteSink& write) {
          error e = produceFrom(data, write);
          producerStopped = static_cast<bool>(e);
          return e;
        });
    ASSERT_TRUE(err);
    EXPECT_EQ(test::textOf(err), "the output stopped taking data");
    EXPECT_TRUE(producerStopped);
  }
  {
    // The producer fails half-way: its error comes back, and the sink has no finished frame.
    std::string out;
    const error err = compressOnThread(
        3,
        [&](const void* d, size_t n) {
          out.append(static_cast<const char*>(d), n);
          return true;
        },
        [&](const byteSink& write) { return produceFrom(data, write, data.size() / 2); });
    ASSERT_TRUE(err);
    EXPECT_EQ(test::textOf(err), "the walk failed");
    std::string back;
    EXPECT_TRUE(decompress(out, back));
  }
  {
    // The consumer refuses what it reads: its error comes back, the decompressor stops.
    const std::string packed = compress(data);
    size_t at = 0;
    const error err = decompressOnThread(sourceOf(packed, at), [](const byteSource& read) {
      char buf[100];
      (void)read(buf, sizeof buf);
      return makeError("refused archive entry");
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(test::textOf(err), "refused archive entry");
  }
  {
    // The source fails: the consumer's read gives up, and the decompressor's error comes back.
    const std::string packed = compress(data);
    size_t at = 0;
    const byteSource inner = sourceOf(packed, at);
    std::string back;
    const error err = decompressOnThread(
        [&](char* buf, size_t n) -> long long { return at > packed.size() / 2 ? -1 : inner(buf, n); },
        [&](const byteSource& read) {
          char buf[4096];
          for (long long n; (n = read(buf, sizeof buf)) != 0;) {
            if (n < 0) return makeError("read failed");
            back.append(buf, static_cast<size_t>(n));
          }
          return noError();
        });
    ASSERT_TRUE(err);
    EXPECT_EQ(test::textOf(err), "read: failed");
    EXPECT_LT(back.size(), data.size());
  }
}

// A frame of data compressed as a stream of unknown length with a window of 2^windowLog bytes,
// which its header then asks of the decompressor.
std::string withWindow(const std::string& data, int windowLog) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  ZSTD_inBuffer src{data.data(), data.size(), 0};
  while (src.pos < src.size) EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &dst, &src, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  EXPECT_EQ(ZSTD_compressStream2(c, &dst, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(dst.pos);
  return out;
}

TEST(ZstdThreadTest, DamagedTruncatedAndOversizedStreamsAreRefused) {
  const std::string data = sample();
  const std::string packed = compress(data);
  std::string flipped = packed;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string lastByte = packed;
  lastByte.back() ^= 0x01;  // in the checksum
  const struct {
    const char* label;
    std::string stream;
    size_t limit;  // what the consumer reads before it stops
    const char* says;
  } rows[] = {
      {"a flipped byte", flipped, std::string::npos, "zstd: decompress: "},
      {"truncated", packed.substr(0, packed.size() - 100), std::string::npos, "zstd: the stream is truncated"},
      {"empty", "", std::string::npos, "zstd: the stream is truncated"},
      {"not zstd", "plain text, not a frame", std::string::npos, "zstd: decompress: "},
      {"a bad checksum, the consumer done early", lastByte, 1000, "zstd: decompress: "},
      {"a window of 16 MiB", withWindow(data, 24), std::string::npos, "zstd: decompress: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string out;
    const error err = decompress(row.stream, out, row.limit);
    ASSERT_TRUE(err);
    EXPECT_EQ(test::textOf(err).rfind(row.says, 0), 0u) << test::textOf(err);
  }
  // A window of 8 MiB is still read.
  std::string out;
  EXPECT_OK(decompress(withWindow(data, 23), out));
  EXPECT_TRUE(out == data);
}

}  // namespace
}  // namespace fx
