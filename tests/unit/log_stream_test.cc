#include "logstream/log_stream.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "support/job_fixtures.h"
#include "support/short_waits.h"

namespace fx {
namespace {

struct postedChunk {
  int64_t seq;
  std::string text;
  std::string path;
};

// A loopback control plane that records every logs post and answers as the test says.
struct logsServer {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::mutex mu;
  std::vector<postedChunk> posts;
  std::function<void(httplib::Response&, const postedChunk&, size_t n)> answer;

  logsServer() {
    srv.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      postedChunk c{body["seq"].get<int64_t>(), body["text"].get<std::string>(), req.path};
      std::function<void(httplib::Response&, const postedChunk&, size_t)> a;
      size_t n;
      {
        std::lock_guard<std::mutex> g(mu);
        posts.push_back(c);
        n = posts.size();
        a = answer;
      }
      if (a) {
        a(res, c, n);
      } else {
        res.set_content(R"({"cancel":false})", "application/json");
      }
    });
    srv.set_keep_alive_max_count(1);  // stop() does not wait out idle connections
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    for (int i = 0; i < 5000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!srv.is_running()) ADD_FAILURE() << "loopback plane did not start";
  }
  ~logsServer() {
    srv.stop();
    th.join();
  }
  config cfg() const {
    config c;
    c.apiURL = "http://127.0.0.1:" + std::to_string(port);
    return c;
  }
  void setAnswer(std::function<void(httplib::Response&, const postedChunk&, size_t n)> a) {
    std::lock_guard<std::mutex> g(mu);
    answer = std::move(a);
  }
  std::vector<postedChunk> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return posts;
  }
};

job jobWith(std::map<std::string, std::string> secrets = {}) {
  job j = test::shellJob("b1", {});
  j.secrets = std::move(secrets);
  return j;
}

TEST(LogStreamTest, MasksAndPostsInOrderAtClose) {
  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith({{"T", "hunter22"}, {"X", "abc"}}), nullptr);
  ls->printf("\n--- Step %d/%d: %s ---", 1, 2, "echo hunter22");
  ls->line("abc aHVudGVyMjI= hunter22");
  ls->close();
  auto posts = s.snapshot();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].seq, 0);
  EXPECT_EQ(posts[0].path, "/api/agents/jobs/b1/logs");
  EXPECT_EQ(posts[0].text, "\n--- Step 1/2: echo *** ---\nabc *** ***\n");
}

TEST(LogStreamTest, NothingWrittenPostsNothing) {
  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith(), nullptr);
  ls->flush();
  ls->close();
  EXPECT_TRUE(s.snapshot().empty());
}

TEST(LogStreamTest, ThresholdFlushesOnTheWritersThread) {
  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith(), nullptr);
  // 32767 bytes plus the line feed: exactly at the threshold, no flush yet.
  ls->line(std::string(logFlushThreshold - 1, 'a'));
  EXPECT_EQ(ls->pending().size(), logFlushThreshold);
  ls->line("b");
  // The append that crossed the threshold flushed before returning (unless the ticker was first).
  EXPECT_TRUE(ls->pending().empty());
  ls->close();
  auto posts = s.snapshot();
  ASSERT_GE(posts.size(), 1u);
  std::string all;
  for (size_t i = 0; i < posts.size(); i++) {
    EXPECT_EQ(posts[i].seq, int64_t(i));
    all += posts[i].text;
  }
  EXPECT_EQ(all, std::string(logFlushThreshold - 1, 'a') + "\nb\n");
}

// A run of lines crosses the threshold at the same line as the same lines written one by one: an
// append that brings the buffer to exactly the threshold sets off nothing, the next one flushes.
TEST(LogStreamTest, RunsCrossTheThresholdAtTheLineThatTakesTheBufferPastIt) {
  const size_t t = logFlushThreshold;
  const std::string a1(t - 1, 'a'), a0(t, 'a'), a3(t - 3, 'a');
  struct runCase {
    const char* name;
    std::string before;  // written with line() first, if not empty
    std::string run;
    std::vector<std::string> posted;
    std::string left;  // in the buffer afterwards
  };
  const std::vector<runCase> cases = {
      {"exactly at the threshold, then past it", "", a1 + "\nb\n", {a1 + "\nb\n"}, ""},
      {"the first line alone past it", "", a0 + "\nb\n", {a0 + "\n"}, "b\n"},
      {"carriage returns: past it", "", a0 + "\r\nb\r\n", {a0 + "\n"}, "b\n"},
      {"carriage returns: exactly at it", "", a1 + "\r\nb\n", {a1 + "\nb\n"}, ""},
      {"after an earlier line", "p", a3 + "\nc\nd\n", {"p\n" + a3 + "\nc\n"}, "d\n"},
      {"last line without a line feed", "", a0, {a0 + "\n"}, ""},
      {"two chunks in one run", "", a0 + "\n" + a0 + "\ne\n", {a0 + "\n", a0 + "\n"}, "e\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logsServer s;
    auto ls = newLogStream(s.cfg(), "tok", jobWith(), nullptr);
    if (!c.before.empty()) ls->line(c.before);
    ls->lines(c.run);
    std::vector<std::string> got;
    for (const auto& p : s.snapshot()) got.push_back(p.text);
    EXPECT_EQ(got, c.posted);
    EXPECT_EQ(ls->pending(), c.left);
    ls->close();
  }
}

TEST(LogStreamTest, RetriesKeepTheNumberAndAGivenUpChunkLeavesAGap) {
  logsServer s;
  s.setAnswer([](httplib::Response& res, const postedChunk& c, size_t) {
    if (c.seq == 0) {
      res.status = 500;  // chunk 0 never gets through
    } else if (c.seq == 1) {
      res.status = 200;  // a success status with an empty body does not decode: retried
    } else {
      res.status = 204;
    }
  });
  config cfg = s.cfg();
  cfg.waits = test::shortWaits();  // the pauses between the attempts
  auto ls = newLogStream(cfg, "tok", jobWith(), nullptr);
  ls->line("zero");
  ls->flush();
  ls->line("one");
  ls->flush();
  ls->line("two");
  ls->close();
  auto posts = s.snapshot();
  std::vector<int64_t> seqs;
  for (const auto& p : posts) seqs.push_back(p.seq);
  EXPECT_EQ(seqs, (std::vector<int64_t>{0, 0, 0, 1, 1, 1, 2}));
}

TEST(LogStreamTest, CancelReplyCallsOnCancelFromTheFlushingThread) {
  logsServer s;
  s.setAnswer([](httplib::Response& res, const postedChunk&, size_t) {
    res.set_content(R"({"cancel":true})", "application/json");
  });
  std::atomic<int> cancels{0};
  auto ls = newLogStream(s.cfg(), "tok", jobWith(), [&] { cancels++; });
  ls->line("a");
  ls->flush();
  EXPECT_EQ(cancels.load(), 1);
  ls->line("b");
  ls->close();  // the final flush's reply counts as well
  EXPECT_EQ(cancels.load(), 2);
}

TEST(LogStreamTest, TheFlusherPostsEverySecond) {
  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith(), nullptr);
  ls->line("tick");
  for (int i = 0; i < 50 && s.snapshot().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.snapshot().size(), 1u);
  ls->close();
}

TEST(LogStreamTest, PipeWritersDoNotMixWithinALine) {
  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith({{"S", "s3cr3t!"}}), nullptr);
  auto source = [](char tag) {
    auto left = std::make_shared<int>(2000);
    return readFn([tag, left](char* buf, size_t n) -> long long {
      if (*left == 0) return 0;
      (*left)--;
      std::string l = std::string(40, tag) + " s3cr3t!\n";
      if (l.size() > n) return -1;
      std::memcpy(buf, l.data(), l.size());
      return static_cast<long long>(l.size());
    });
  };
  std::thread a([&] { ls->pipe(source('a')); });
  std::thread b([&] { ls->pipe(source('b')); });
  a.join();
  b.join();
  ls->close();
  std::string all;
  auto posts = s.snapshot();
  std::sort(posts.begin(), posts.end(), [](auto& x, auto& y) { return x.seq < y.seq; });
  for (const auto& p : posts) all += p.text;
  size_t as = 0, bs = 0;
  for (std::string_view rest = all; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (l == std::string(40, 'a') + " ***") {
      as++;
    } else if (l == std::string(40, 'b') + " ***") {
      bs++;
    } else {
      ADD_FAILURE() << "mixed or unmasked line: " << l;
    }
  }
  EXPECT_EQ(as, 2000u);
  EXPECT_EQ(bs, 2000u);
}

TEST(LogStreamTest, LinesOfARunAreWrittenAsOneLineEach) {
  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith({{"S", "s3cr3t!!"}}), nullptr);
  ls->lines("a\r\n\nb s3cr3t!! c\r\r\nczNjcjN0ISE=\nlast s3cr\r");
  ls->lines("x\n");
  EXPECT_EQ(ls->pending(), "a\n\nb *** c\r\n***\nlast s3cr\nx\n");
  ls->close();
}

// The chunks that a stream posts for the lines of text written one line() at a time, as long as no
// tick of the flusher comes in between: each chunk ends with the line that took it past the
// threshold.
std::vector<std::string> modelChunks(const std::vector<std::string>& masked) {
  std::vector<std::string> chunks(1);
  for (const auto& l : masked) {
    chunks.back() += l + "\n";
    if (chunks.back().size() > logFlushThreshold) chunks.emplace_back();
  }
  if (chunks.back().empty()) chunks.pop_back();
  return chunks;
}

// crOneIn: one line in this many ends with a carriage return before its line feed (0: none, so that
// whole runs of lines go in as they are).
void checkPipeAgainstOneLinePerWrite(unsigned crOneIn) {
  SCOPED_TRACE("carriage returns one line in " + std::to_string(crOneIn));
  std::mt19937 rng(5 + crOneIn);
  const std::map<std::string, std::string> secrets = {{"A", "correct-horse-battery"}, {"B", "p4ss w0rd&more"}};
  const auto mask = buildMask(secrets);
  std::string text;
  std::vector<std::string> masked;  // what each line becomes in the log
  for (int i = 0; i < 6000; i++) {
    std::string l;
    switch (rng() % 10) {
      case 0:
        l = "key correct-horse-battery and " + mask[4] + " end";
        break;
      case 1:
        l = "query " + mask[5] + "/" + mask[1];
        break;
      case 2:
        l = "";
        break;
      case 3:
        l = std::string(rng() % 3 ? 300 : 40000, 'L');
        break;  // some lines pass the threshold alone
      default:
        l = std::string(1 + rng() % 120, char('a' + i % 26));
    }
    masked.push_back(maskAll(l, mask));
    text += l + (crOneIn != 0 && rng() % crOneIn == 0 ? "\r\n" : "\n");
  }
  text += "no line feed at the end correct-horse-battery\r";
  masked.push_back("no line feed at the end ***");

  // Pieces of random sizes, as a pipe hands them out.
  auto pos = std::make_shared<size_t>(0);
  auto reader = [&, pos](char* buf, size_t n) -> long long {
    if (*pos >= text.size()) return 0;
    size_t k = std::min({n, size_t(1 + rng() % 70000), text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return static_cast<long long>(k);
  };

  logsServer s;
  auto ls = newLogStream(s.cfg(), "tok", jobWith(secrets), nullptr);
  ls->pipe(reader);
  ls->close();
  auto posts = s.snapshot();
  std::sort(posts.begin(), posts.end(), [](auto& x, auto& y) { return x.seq < y.seq; });

  std::string all, want;
  for (const auto& l : masked) want += l + "\n";
  bool ticked = false;
  for (size_t i = 0; i < posts.size(); i++) {
    EXPECT_EQ(posts[i].seq, int64_t(i));
    all += posts[i].text;
    const std::string& c = posts[i].text;
    ASSERT_FALSE(c.empty());
    if (c.size() <= logFlushThreshold) {
      if (i + 1 < posts.size()) ticked = true;  // only a tick (or the close) takes a short chunk
      continue;
    }
    // A chunk past the threshold was taken right after the line that crossed it.
    const size_t lastLine = c.rfind('\n', c.size() - 2);
    const size_t before = lastLine == std::string::npos ? 0 : lastLine + 1;
    EXPECT_LE(before, logFlushThreshold) << "chunk " << i;
  }
  EXPECT_EQ(all, want);
  if (!ticked) {
    std::vector<std::string> got;
    for (const auto& p : posts) got.push_back(p.text);
    EXPECT_EQ(got, modelChunks(masked));
  }
}

TEST(LogStreamTest, PipeGivesTheSameLogAndChunksAsOneLinePerWrite) {
  for (unsigned crOneIn : {0u, 4u, 1u}) checkPipeAgainstOneLinePerWrite(crOneIn);
}

}  // namespace
}  // namespace fx
