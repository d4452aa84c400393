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
std::chrono::steady_clock::time_point claimed, completed;
long long claimedWallNs = 0;
std::string completeBody;

std::string reply(int status, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 204 ? " No Content" : " OK") +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r + body;
}

void serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[65536];
  for (;;) {
    size_t hdrEnd;
    while ((hdrEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        return;
      }
      in.append(buf, size_t(n));
    }
    std::string head = in.substr(0, hdrEnd);
    size_t len = 0;
    for (const char* key : {"Content-Length:", "content-length:"}) {
      size_t p = head.find(key);
      if (p != std::string::npos) len = std::stoul(head.substr(p + std::strlen(key)));
    }
    while (in.size() < hdrEnd + 4 + len) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        return;
      }
      in.append(buf, size_t(n));
    }
    std::string body = in.substr(hdrEnd + 4, len);
    in.erase(0, hdrEnd + 4 + len);
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string out;
    if (path.find("/logs") != std::string::npos) {
      bytes += static_cast<long long>(body.size());
      chunks++;
      out = reply(200, R"({"cancel":false})");
    } else if (path == "/api/agents/register") {
      out = reply(200, R"({"token":"bench"})");
    } else if (path == "/api/agents/jobs/claim") {
      if (handedOut.exchange(true)) {
        out = reply(204, "");
      } else {
        claimed = std::chrono::steady_clock::now();
        claimedWallNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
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
  std::printf("job %.3f s, %lld log chunks, %lld bytes of logs bodies, claimed at %lld ns, complete %s\n", secs,
              chunks.load(), bytes.load(), claimedWallNs, completeBody.c_str());
  std::fflush(stdout);
  _exit(0);
}
