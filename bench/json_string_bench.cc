// Throughput of the JSON string writer on build-log-like chunks of 32 KiB.
#include <string>

#include <benchmark/benchmark.h>

#include "platform/text/json.h"

namespace {

std::string chunkOf(const std::string& line) {
  std::string s;
  while (s.size() < 32 * 1024) s += line;
  return s;
}

void run(benchmark::State& state, const std::string& chunk) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    fx::appendJsonString(out, chunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}

void asciiLog(benchmark::State& state) {
  run(state, chunkOf("[build] compiling src/module/file_name.cc with -O2 -Wall (step 12 of 340)\n"));
}
void utf8Log(benchmark::State& state) {
  run(state, chunkOf("Größe: 12 MiB — Übersetzung läuft … 完成 ✓ <ok> & \"done\"\t\n"));
}
void binaryNoise(benchmark::State& state) {
  std::string s(32 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  run(state, s);
}

}  // namespace

BENCHMARK(asciiLog);
BENCHMARK(utf8Log);
BENCHMARK(binaryNoise);
