// Each stage of the log path on one 32 KiB chunk of 80-byte lines: splitting the bytes read into
// lines, masking with 0, 10 and 100 secrets of 16 to 64 bytes (each with the encoded forms that the
// mask list holds), escaping the text as a JSON string, and building the logs body.
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "logstream/line_reader.h"
#include "logstream/mask.h"
#include "plane/control_plane.h"
#include "platform/text/json.h"

namespace {

constexpr size_t chunkBytes = 32 * 1024;

std::string plainChunk() {
  std::string line(79, 'x');
  line[0] = '[';
  line += '\n';
  std::string s;
  while (s.size() + line.size() <= chunkBytes) s += line;
  return s;
}

std::map<std::string, std::string> secretsOf(int n) {
  std::mt19937 rng(42);
  std::map<std::string, std::string> secrets;
  for (int i = 0; i < n; i++) {
    std::string v(16 + rng() % 49, ' ');
    for (char& c : v) c = static_cast<char>(' ' + rng() % 95);  // printable ASCII: the encoded forms differ
    secrets["S" + std::to_string(i)] = v;
  }
  return secrets;
}

// 80-byte lines of which one in eight holds one of the mask strings (when there are any).
std::string chunkWithSecrets(const std::vector<std::string>& mask) {
  std::mt19937 rng(7);
  std::string s;
  for (size_t i = 0; s.size() < chunkBytes - 200; i++) {
    std::string line = "[build] step " + std::to_string(i) + " ";
    if (!mask.empty() && i % 8 == 0) line += mask[rng() % mask.size()];
    while (line.size() < 79) line += 'y';
    s += line + "\n";
  }
  return s;
}

void bytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// The reader hands out the chunk in one read, as a pipe full of output does.
void splitRuns(benchmark::State& state) {
  const std::string chunk = plainChunk();
  for (auto _ : state) {
    bool given = false;
    size_t runs = 0;
    fx::readLineRuns(
        [&](char* buf, size_t n) -> long long {
          if (given) return 0;
          given = true;
          std::memcpy(buf, chunk.data(), std::min(n, chunk.size()));
          return static_cast<long long>(std::min(n, chunk.size()));
        },
        [&](std::string_view run) { runs += run.size(); });
    benchmark::DoNotOptimize(runs);
  }
  bytes(state, chunk.size());
}

void splitLines(benchmark::State& state) {
  const std::string chunk = plainChunk();
  for (auto _ : state) {
    bool given = false;
    size_t lines = 0;
    fx::readLines(
        [&](char* buf, size_t n) -> long long {
          if (given) return 0;
          given = true;
          std::memcpy(buf, chunk.data(), std::min(n, chunk.size()));
          return static_cast<long long>(std::min(n, chunk.size()));
        },
        [&](std::string_view l) { lines += l.size(); });
    benchmark::DoNotOptimize(lines);
  }
  bytes(state, chunk.size());
}

// The screening of a whole chunk that holds no mask string (the usual case).
void screenChunk(benchmark::State& state) {
  const fx::maskIndex ix = fx::buildMaskIndex(fx::buildMask(secretsOf(static_cast<int>(state.range(0)))));
  const std::string chunk = plainChunk();
  for (auto _ : state) benchmark::DoNotOptimize(fx::mayHoldMask(ix, chunk));
  bytes(state, chunk.size());
}

// Masking a chunk where one line in eight holds a mask string, line by line: each line is screened,
// and one that may hold a mask string goes through the plain sequential replacement.
void maskLinesSequential(benchmark::State& state) {
  const auto mask = fx::buildMask(secretsOf(static_cast<int>(state.range(0))));
  const fx::maskIndex ix = fx::buildMaskIndex(mask);
  const std::string chunk = chunkWithSecrets(mask);
  std::string out;
  for (auto _ : state) {
    out.clear();
    std::string_view rest = chunk;
    while (!rest.empty()) {
      fx::runLine l = fx::firstLine(rest);
      if (fx::mayHoldMask(ix, l.text)) {
        out += fx::maskAll(l.text, mask);
      } else {
        out += l.text;
      }
      out += '\n';
      rest.remove_prefix(l.taken);
    }
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, chunk.size());
}

// The same chunk as the log stream masks a run now: one pass over each line for all mask strings.
void maskRun(benchmark::State& state) {
  const auto mask = fx::buildMask(secretsOf(static_cast<int>(state.range(0))));
  const fx::maskIndex ix = fx::buildMaskIndex(mask);
  const std::string chunk = chunkWithSecrets(mask);
  std::string out;
  for (auto _ : state) {
    out.clear();
    fx::appendMaskedRun(ix, chunk, out);
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, chunk.size());
}

void escape(benchmark::State& state) {
  const std::string chunk = plainChunk();
  std::string out;
  for (auto _ : state) {
    out.clear();
    fx::appendJsonString(out, chunk);
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, chunk.size());
}

// The body in a buffer reused from chunk to chunk, as the log stream keeps it.
void body(benchmark::State& state) {
  const std::string chunk = plainChunk();
  std::string out;
  int64_t seq = 0;
  for (auto _ : state) {
    out.clear();
    fx::appendLogsBody(out, seq++, chunk);
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state, chunk.size());
}

}  // namespace

BENCHMARK(splitRuns);
BENCHMARK(splitLines);
BENCHMARK(screenChunk)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(maskLinesSequential)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(maskRun)->Arg(0)->Arg(10)->Arg(100);
BENCHMARK(escape);
BENCHMARK(body);
