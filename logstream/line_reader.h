// Splitting a byte stream into lines: a line ends at a line feed, which is removed together with one
// carriage return before it. Lines may be up to 1 MiB long with their line feed; a longer one is cut.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/processes/process.h"

namespace fx {

inline constexpr size_t lineReaderStartSize = 65536;
inline constexpr size_t lineReaderMaxSize = 1048576;
// What is kept of a longer line: the longest line there is, one that with its line feed is exactly
// lineReaderMaxSize bytes.
inline constexpr size_t lineReaderCutLength = lineReaderMaxSize - 1;

// Reads r to its end and calls emit for each line. Returns when the stream ends or a read fails. A
// line that with its line feed is longer than lineReaderMaxSize (a last one without a line feed:
// not shorter than it) is cut: its first lineReaderCutLength bytes are emitted as a line, the rest of
// it is read and dropped, cut (when given) is called with the line's whole length (its bytes before
// the line feed, one carriage return before it not counted), and the lines after it follow as usual.
void readLines(const readFn& r, const std::function<void(std::string_view)>& emit,
               const std::function<void(size_t)>& cut = nullptr);

// The same reading, handing over whole lines in runs as they arrive instead of one by one: each run
// holds one or more lines, each with its line feed and any carriage return before it still in
// place; the last run of a stream may instead be the one last line that has no line feed. Splitting
// the runs at their line feeds and removing one carriage return before each gives readLines' lines.
// A cut line comes as a run of its own, its first lineReaderCutLength bytes and a line feed.
void readLineRuns(const readFn& r, const std::function<void(std::string_view)>& emit,
                  const std::function<void(size_t)>& cut = nullptr);

// The line at the start of a run: its text without the line feed and one carriage return before
// it, and the length it takes in the run (with the line feed, when there is one).
struct runLine {
  std::string_view text;
  size_t taken;
};
inline runLine firstLine(std::string_view run) {
  size_t end = run.find('\n');
  size_t taken = end == std::string_view::npos ? run.size() : end + 1;
  if (end == std::string_view::npos) end = run.size();
  if (end > 0 && run[end - 1] == '\r') end--;
  return {run.substr(0, end), taken};
}

}  // namespace fx
