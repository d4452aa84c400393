// Splitting a byte stream into lines: a line ends at a line feed, which is removed together with one
// carriage return before it. Lines may be up to 1 MiB long with their line feed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace fx {

inline constexpr size_t lineReaderStartSize = 65536;
inline constexpr size_t lineReaderMaxSize = 1048576;

// Reads r to its end and calls emit for each line. Returns when the stream ends, when a read fails,
// or at a line that is too long; after a line that is too long it keeps reading and discarding the rest
// of the stream (so that the writer is never blocked on a full pipe), and emits nothing more.
void readLines(const readFn& r, const std::function<void(std::string_view)>& emit);

}  // namespace fx
