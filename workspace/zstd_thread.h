// zstd compression and decompression of the cache archive on a thread of their own, beside the
// thread that walks and reads the tree into tar, or writes the tar back out as a tree: each side
// keeps one core busy instead of taking turns on one. The two hand blocks over through a small
// bounded queue (four blocks of 128 KiB), so a stream of any length costs the same half MB besides
// zstd's own state.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/text/error.h"

namespace fx {

using byteSink = std::function<bool(const void* data, size_t n)>;
// Fills buf with up to n bytes: their count, 0 at the end, -1 on failure.
using byteSource = std::function<long long(char* buf, size_t n)>;

// Runs produce on the calling thread with a writer whose bytes are compressed with zstd (at level,
// with a checksum) and passed to sink on a second thread, which hands the work to two more where the
// library has worker threads. The writer waits while the compressor is
// the whole queue behind, and returns false once the compressor has stopped (sink returned false, or
// zstd failed): produce should then give up. The compressor's error comes first, then produce's.
error compressOnThread(int level, const byteSink& sink, const std::function<error(const byteSink& write)>& produce);

// Runs consume on the calling thread with a reader of the decompressed bytes of the zstd stream that
// source yields, read and decompressed on a second thread. The reader returns 0 once the stream has
// ended whole, -1 once it cannot go on (source failed, corrupt or truncated data, a frame that asks
// for a window over 8 MiB). The decompressor's error comes first, then consume's. When consume
// returns without an error before the end, the rest is read all the same, so that the stream's end
// and checksum are checked.
error decompressOnThread(const byteSource& source, const std::function<error(const byteSource& read)>& consume);

}  // namespace fx
