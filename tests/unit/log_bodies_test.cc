// The bytes of the logs messages for one fixed input, compared with a recorded copy: the secrets'
// three forms and overlapping secrets, invalid UTF-8, control characters, carriage returns, lines past
// the threshold and past the line limit. Any change to splitting, masking, buffering or the body
// shows here as a changed message.
//
// FERROLUX_RECORD_LOG_BODIES=1 writes the recorded copy afresh instead of comparing.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "logstream/line_reader.h"
#include "logstream/log_stream.h"
#include "platform/text/text.h"

namespace fx {
namespace {

const char* const goldenFile = FERROLUX_TEST_DATA_DIR "/log_bodies.golden";

// One body a line: a logs body holds no raw line feed (the text's line feeds are escaped).
struct bodiesServer {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> paths;

  bodiesServer() {
    srv.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu);
        bodies.push_back(req.body);
        paths.push_back(req.path);
      }
      res.set_content(R"({"cancel":false})", "application/json");
    });
    srv.set_keep_alive_max_count(1);
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    for (int i = 0; i < 5000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!srv.is_running()) ADD_FAILURE() << "loopback plane did not start";
  }
  ~bodiesServer() {
    srv.stop();
    th.join();
  }
};

const std::map<std::string, std::string> fixedSecrets = {
    {"A", "correct-horse-battery-staple"},
    {"B", "p4ss w0rd&more/+=?"},                  // its Base64 and query forms differ from it
    {"C", "abcd"},                                // the shortest that is masked
    {"D", "abc"},                                 // too short: never masked
    {"E", "line-one-secret\r\nline-two-secret"},  // each of its lines is masked too
    {"F", "horse-battery"},                       // inside A
    {"G", "ss w0rd&mo"},                          // inside B
    {"H", "\xff\xfe-binary-secret"},
    {"I", "staplecorrect"},  // across two copies of A
};

// The secrets as the input holds them: each value, its Base64 and its query-escaped form, and the
// lines of a value of several lines. Fixed here, apart from the mask list, so that the input stays
// the same whatever forms the mask list comes to hold.
std::vector<std::string> secretPieces(const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> p;
  for (const auto& [name, value] : secrets) {
    if (value.size() <= 3) continue;
    p.push_back(value);
    p.push_back(base64Encode(value));
    p.push_back(queryEscape(value));
    if (value.find('\n') == std::string::npos) continue;
    for (std::string_view line : split(value, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > 3) p.emplace_back(line);
    }
  }
  return p;
}

// Pieces a line may be made of; rng picks them.
std::vector<std::string> linePieces(const std::vector<std::string>& secretForms) {
  std::vector<std::string> p = secretForms;
  for (const char* s : {"plain text ",
                        "\"quoted\" ",
                        "back\\slash ",
                        "tab\there ",
                        "\x01\x1f\x7f ",
                        "\xc3\x28 ",
                        "\xff ",
                        "\x80\x80 ",
                        "\xe2\x82 ",
                        "\xf0\x9f\x98 ",
                        "\xed\xa0\x80 ",
                        "\xe2\x80\xa8 ",
                        "\xe2\x80\xa9 ",
                        "Gr\xc3\xb6\xc3\x9f"
                        "e \xe5\xae\x8c\xe6\x88\x90 ",
                        "lone\rcr ",
                        "ab",
                        "cd",
                        "correct-horse-",
                        "battery-staple",
                        "\r",
                        "=",
                        "%20",
                        "+"}) {
    p.emplace_back(s);
  }
  return p;
}

std::string fixedLine(std::mt19937& rng, const std::vector<std::string>& pieces) {
  if (rng() % 50 == 0) return "";
  std::string l;
  const unsigned n = rng() % 12;
  for (unsigned i = 0; i < n; i++) l += pieces[rng() % pieces.size()];
  return l;
}

std::string readGolden() {
  std::ifstream f(goldenFile, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(LogBodiesTest, MessagesForAFixedInputAreByteForByteTheRecordedOnes) {
  bodiesServer s;
  config cfg;
  cfg.apiURL = "http://127.0.0.1:" + std::to_string(s.port);
  // No tick of the flusher while the lines go in, however long that takes: the chunks are cut by
  // the threshold alone, and their boundaries are fixed.
  cfg.waits.logTick = std::chrono::hours(24);
  job j;
  j.buildId = "golden-1";
  j.secrets = fixedSecrets;

  auto ls = newLogStream(cfg, "tok", j, nullptr);
  std::mt19937 rng(20261219);
  const auto pieces = linePieces(secretPieces(fixedSecrets));

  ls->printf("\n--- Step %d/%d: %s ---", 1, 2, "echo correct-horse-battery-staple");
  for (int i = 0; i < 150; i++) ls->line(fixedLine(rng, pieces));

  // Two pipes: the first ends without a line feed, the second with a line over the limit, which is
  // cut there with a marker, and one more line after it.
  for (int pass = 0; pass < 2; pass++) {
    std::string text;
    for (int i = 0; i < 800; i++) {
      // Now and then a line that passes the threshold alone.
      text += i % 400 == 7 ? std::string(33000 + rng() % 3000, char('A' + rng() % 26)) + " abcd"
                           : fixedLine(rng, pieces);
      text += rng() % 5 == 0 ? "\r\n" : "\n";
    }
    if (pass == 0) {
      text += "last line without a line feed abcd\r";
    } else {
      text += std::string(lineReaderMaxSize, 'x') + "\nafter the cut correct-horse-battery-staple\n";
    }
    size_t pos = 0;
    ls->pipe([&](char* buf, size_t n) -> long long {
      if (pos >= text.size()) return 0;
      size_t k = std::min({n, size_t(1 + rng() % 20000), text.size() - pos});
      std::memcpy(buf, text.data() + pos, k);
      pos += k;
      return static_cast<long long>(k);
    });
    ls->printf("[Ferrolux] pass %d done: %s", pass, "p4ss w0rd&more/+=?");
  }
  ls->close();

  std::string got;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (const auto& p : s.paths) EXPECT_EQ(p, "/api/agents/jobs/golden-1/logs");
    for (const auto& b : s.bodies) {
      ASSERT_EQ(b.find('\n'), std::string::npos);
      got += b + "\n";
    }
  }
  if (std::getenv("FERROLUX_RECORD_LOG_BODIES") != nullptr) {
    std::ofstream(goldenFile, std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << goldenFile;
  }
  const std::string want = readGolden();
  ASSERT_FALSE(want.empty()) << "no recorded bodies in " << goldenFile;
  if (got == want) return;
  // Point at the first message that differs.
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int n = 0;; n++) {
    bool hg = static_cast<bool>(std::getline(g, gl)), hw = static_cast<bool>(std::getline(w, wl));
    if (!hg && !hw) break;
    if (gl != wl || hg != hw) {
      size_t at = 0;
      while (at < gl.size() && at < wl.size() && gl[at] == wl[at]) at++;
      FAIL() << "message " << n << " differs at byte " << at << ": got ..." << gl.substr(at, 80) << "... want ..."
             << wl.substr(at, 80) << "...";
    }
  }
  FAIL() << "the messages differ";
}

}  // namespace
}  // namespace fx
