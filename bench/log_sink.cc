// A minimal control plane for whole-process log-path measurements: hands out the one job given on the
// command line, answers every logs chunk at once without decoding it, counts the text received, and
// ends after the job's complete message, printing what it measured.
// Usage: log_sink PORT_FILE JOB_JSON_FILE
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT_FILE JOB_JSON_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream jf(argv[2]);
  std::stringstream js;
  js << jf.rdbuf();
  const std::string jobBody = js.str();

  httplib::Server srv;
  std::atomic<bool> handedOut{false};
  std::atomic<long long> bytes{0}, chunks{0};
  std::chrono::steady_clock::time_point claimed, completed;
  long long claimedWallNs = 0;
  std::string completeBody;

  srv.Post("/api/agents/register", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"bench"})", "application/json");
  });
  srv.Post("/api/agents/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  srv.Post("/api/agents/jobs/claim", [&](const httplib::Request&, httplib::Response& res) {
    if (handedOut.exchange(true)) {
      res.status = 204;
      return;
    }
    claimed = std::chrono::steady_clock::now();
    claimedWallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    res.set_content(jobBody, "application/json");
  });
  srv.Post(R"(/api/agents/jobs/[^/]+/logs)", [&](const httplib::Request& req, httplib::Response& res) {
    bytes += static_cast<long long>(req.body.size());
    chunks++;
    res.set_content(R"({"cancel":false})", "application/json");
  });
  srv.Post(R"(/api/agents/jobs/[^/]+/complete)", [&](const httplib::Request& req, httplib::Response& res) {
    completed = std::chrono::steady_clock::now();
    completeBody = req.body;
    res.set_content("{}", "application/json");
    srv.stop();
  });
  srv.set_payload_max_length(64u << 20);
  int port = srv.bind_to_any_port("127.0.0.1");
  {
    std::ofstream pf(std::string(argv[1]) + ".tmp");
    pf << port;
  }
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  srv.listen_after_bind();
  double secs = std::chrono::duration<double>(completed - claimed).count();
  std::printf("job %.3f s, %lld log chunks, %lld bytes of logs bodies, claimed at %lld ns, complete %s\n", secs,
              chunks.load(), bytes.load(), claimedWallNs, completeBody.c_str());
  return 0;
}
