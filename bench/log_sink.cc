// A minimal control plane for whole-process log-path measurements: hands out the one job given on the
// command line, answers every logs chunk at once without decoding it, counts the text received, and
// ends after the job's complete message, printing what it measured. Plain sockets and a fixed reply,
// so that the server costs next to nothing beside the agent it measures.
// Usage: log_sink PORT_FILE JOB_JSON_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string jobBody;
std::atomic<bool> handedOut{false};
std::atomic<long long> bytes{0}, chunks{0};
std::atomic<bool> finished{false};
std::chrono::steady_clock::time_point claimed, completed, firstChunk, lastChunk;
long long claimedWallNs = 0;
std::string completeBody;

std::string reply(int status, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 204 ? " No Content" : " OK") +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r + body;
}

// Reads one request at a time into a fixed buffer; a logs body is counted as it arrives and never
// copied, the other bodies (small) are kept.
void serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static thread_local char buf[1 << 17];
  size_t have = 0;  // bytes in buf
  for (;;) {
    const char* hdrEnd = nullptr;
    while ((hdrEnd = static_cast<const char*>(memmem(buf, have, "\r\n\r\n", 4))) == nullptr) {
      if (have == sizeof buf) {
        close(fd);
        return;
      }
      ssize_t n = read(fd, buf + have, sizeof buf - have);
      if (n <= 0) {
        close(fd);
        return;
      }
      have += size_t(n);
    }
    const size_t headLen = size_t(hdrEnd - buf) + 4;
    std::string head(buf, headLen - 4);
    size_t len = 0;
    for (const char* key : {"Content-Length:", "content-length:"}) {
      size_t p = head.find(key);
      if (p != std::string::npos) len = std::stoul(head.substr(p + std::strlen(key)));
    }
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    const bool logs = path.find("/logs") != std::string::npos;
    std::string body;
    size_t inBuf = std::min(len, have - headLen);
    if (!logs) body.assign(buf + headLen, inBuf);
    size_t missing = len - inBuf;
    size_t rest = have - headLen - inBuf;  // bytes of the next request already read
    std::memmove(buf, buf + headLen + inBuf, rest);
    have = rest;
    while (missing > 0) {
      ssize_t n = read(fd, buf, std::min(missing, sizeof buf));
      if (n <= 0) {
        close(fd);
        return;
      }
      if (!logs) body.append(buf, size_t(n));
      missing -= size_t(n);
    }
    std::string out;
    if (logs) {
      bytes += static_cast<long long>(len);
      if (chunks++ == 0) firstChunk = std::chrono::steady_clock::now();
      lastChunk = std::chrono::steady_clock::now();
      static const std::string logsReply = reply(200, R"({"cancel":false})");
      out = logsReply;
    } else if (path == "/api/agents/register") {
      out = reply(200, R"({"token":"bench"})");
    } else if (path == "/api/agents/jobs/claim") {
      if (handedOut.exchange(true)) {
        out = reply(204, "");
      } else {
        claimed = std::chrono::steady_clock::now();
        claimedWallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        out = reply(200, jobBody);
      }
    } else if (path.find("/complete") != std::string::npos) {
      completed = std::chrono::steady_clock::now();
      completeBody = body;
      out = reply(200, "{}");
      finished = true;
    } else {
      out = reply(200, "{}");
    }
    if (write(fd, out.data(), out.size()) < 0) {
      close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT_FILE JOB_JSON_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream jf(argv[2]);
  std::stringstream js;
  js << jf.rdbuf();
  jobBody = js.str();

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0) return 1;
  socklen_t alen = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen);
  {
    std::ofstream pf(std::string(argv[1]) + ".tmp");
    pf << ntohs(addr.sin_port);
  }
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  std::thread([ls] {
    for (;;) {
      int fd = accept(ls, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(serve, fd).detach();
    }
  }).detach();
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double secs = std::chrono::duration<double>(completed - claimed).count();
  double toFirst = std::chrono::duration<double>(firstChunk - claimed).count();
  double window = std::chrono::duration<double>(lastChunk - firstChunk).count();
  std::printf(
      "job %.3f s, first logs chunk after %.3f s, chunks over %.3f s, %lld log chunks, %lld bytes of logs bodies, "
      "claimed at %lld ns, complete %s\n",
      secs, toFirst, window, chunks.load(), bytes.load(), claimedWallNs, completeBody.c_str());
  std::fflush(stdout);
  _exit(0);
}
