#include "platform/runtime/env.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logstream/mask.h"
#include "platform/text/json.h"

namespace fx {
namespace {

// Work that runs through code and read-only data of the program and of its libraries.
std::string sample() {
  std::string out;
  appendJsonString(out, "caf\xc3\xa9 <ok> \xff \"q\"\n");
  RE2 re("(?i)^ghp_[a-z0-9]{4}$");
  out += RE2::FullMatch("GHP_ab12", re) ? " match" : " no match";
  auto ix = buildMaskIndex(buildMask({{"S", "0123456789abcdef"}}));
  out += mayHoldMask(ix, "xx0123456789abcdefxx") ? " masked" : " clear";
  out += " " + std::to_string(std::hash<std::string>{}(out));
  return out;
}

long fileResidentKB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kb = -1;
  while (in >> key) {
    if (key == "RssFile:") {
      in >> kb;
      break;
    }
  }
  return kb;
}

TEST(MemoryTest, ReleasingIdleMemoryChangesNothingTheProcessDoes) {
  const std::string before = sample();
  std::vector<char> heap(8 << 20, 'h');  // a large block alive across the release
  std::vector<std::string> strings(1000, std::string(100, 's'));
  const long residentBefore = fileResidentKB();

  releaseIdleMemory();
  if (residentBefore > 0) {
    EXPECT_LT(fileResidentKB(), residentBefore);  // the copies of program files went back
  }
  EXPECT_EQ(sample(), before);
  EXPECT_EQ(heap[12345], 'h');
  EXPECT_EQ(strings[999], std::string(100, 's'));

  // While other threads run code, and more than once.
  std::vector<std::thread> workers;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); i++) {
    workers.emplace_back([&got, i] {
      for (int k = 0; k < 200; k++) got[i] = sample();
    });
  }
  for (int k = 0; k < 5; k++) releaseIdleMemory();
  for (auto& w : workers) w.join();
  for (const auto& g : got) EXPECT_EQ(g, before);
}

}  // namespace
}  // namespace fx
