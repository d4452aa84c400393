// The floor of the log path: the logs posts alone, as the log stream makes them, with nothing else
// done. The same request helper and HTTP client (so the same libcurl handle settings, headers and kept-
// alive connection), the same body shape ({"seq":N,"text":"..."}) and the same chunk: lines of the
// given length, as many as take a buffer past 32768 bytes. The body is built once (again only when
// the seq gains a digit); each post only writes its seq into it. Ends with a complete message, after which bench/log_sink reports.
// Usage: log_floor URL MB [LINE_BYTES]   (LINE_BYTES with its line feed, default 80)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "logstream/log_stream.h"
#include "plane/control_plane.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL MB [LINE_BYTES]\n", argv[0]);
    return 2;
  }
  fx::config cfg;
  cfg.apiURL = argv[1];
  const long long total = std::atoll(argv[2]) * 1000000LL;
  const size_t lineBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 80;
  if (lineBytes < 1 || total <= 0) return 2;

  std::string line(lineBytes - 1, 'x');
  line += '\n';
  std::string text;
  while (text.size() <= fx::logFlushThreshold) text += line;  // the chunk the log stream would take

  const std::string token = "bench";
  const std::string path = fx::jobPath("bench-floor", "/logs");
  std::optional<std::string> body(std::in_place);
  size_t digits = 0;  // the length of the seq in the body
  long long sent = 0;
  for (int64_t seq = 0; sent < total; seq++) {
    const std::string n = std::to_string(seq);
    if (n.size() != digits) {
      body->clear();
      fx::appendLogsBody(*body, seq, text);
      digits = n.size();
    } else {
      body->replace(7, digits, n);  // after {"seq":
    }
    bool cancel = false;
    fx::result<fx::apiReply> r = fx::api(cfg, token, "POST", path, body,
                                         [&](std::string_view reply) { return fx::decodeLogsReply(reply, cancel); });
    if (r.err) {
      std::fprintf(stderr, "log_floor: %s\n", r.err.text.c_str());
      return 1;
    }
    sent += static_cast<long long>(text.size());
  }
  std::optional<std::string> done(fx::completeBody("", "", {}, "PASSED"));
  fx::result<fx::apiReply> r = fx::api(cfg, token, "POST", fx::jobPath("bench-floor", "/complete"), done, nullptr);
  if (r.err) {
    std::fprintf(stderr, "log_floor: %s\n", r.err.text.c_str());
    return 1;
  }
  // Its own processor time (user + system), for the comparison with the agent's.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  std::printf("floor processor time %.0f ms\n", ms);
  return 0;
}
