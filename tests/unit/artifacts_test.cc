/*
 * Runs uploadArtifacts against loopback servers and compares the requests they receive with the
 * lines written to the job's log. Most tests go through upload(), which builds a job from the
 * patterns, runs the upload, closes the log stream and returns both sides as an artifactRun. The
 * recording plane plays the control plane and also takes the log. For slow and stalled links the
 * API address points to a throttledServer instead, while the log still goes to the plane, so what
 * is reported can be read whatever happens to the upload.
 */
#include "workspace/artifacts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support/recording_plane.h"
#include "support/short_waits.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::putFile;
using test::recordedRequest;
using test::recordingPlane;
using test::tempDir;
namespace stdfs = std::filesystem;

// What one run left behind: the requests the plane recorded and the job's log text. Tests pick
// uploads by index, so they first assert the expected targets or count; otherwise a missing
// request would mean reading past the end.
struct artifactRun {
  std::vector<recordedRequest> uploads;
  std::string log;
};

// Runs the upload for the patterns against src and returns what the plane saw.
artifactRun upload(recordingPlane& plane, const std::string& src, std::vector<std::string> patterns,
                   const std::string& token = "agent-tok", std::string apiURL = {},
                   std::map<std::string, std::string> secrets = {}) {
  // The build id goes into the request path: "b-7" gives "/api/agents/jobs/b-7/artifacts", which
  // is why base below contains it.
  job j;
  j.buildId = "b-7";
  j.secrets = std::move(secrets);
  j.artifactPaths = std::move(patterns);
  config cfg = plane.cfg();
  // An empty apiURL leaves the plane's own address in place. With another one the uploads go
  // there, while the log stream is still made for the plane and can be read back from it.
  if (!apiURL.empty()) cfg.apiURL = apiURL;
  auto ls = test::streamFor(plane, j);
  uploadArtifacts({}, cfg, token, j, src, *ls);
  artifactRun r;
  r.log = test::closeAndRead(plane, *ls);
  r.uploads = plane.snapshot();
  return r;
}

// Takes the request targets as sent, query included and still escaped, so that comparing them
// checks the escaping and the order of the uploads as well.
std::vector<std::string> targets(const artifactRun& r) {
  std::vector<std::string> out;
  for (const auto& u : r.uploads) out.push_back(u.target);
  return out;
}

using texts = std::vector<std::string>;
// Ends at "name=", so a test appends the escaped file name to get the full target.
const std::string base = "/api/agents/jobs/b-7/artifacts?name=";

TEST(ArtifactsTest, EachMatchIsPostedWithExactlyTheAgentsTwoHeaders) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "dist/a.zip", "AAA");
  putFile(src / "dist/b.zip", "BB");
  putFile(src / "dist/notes.txt", "x");
  artifactRun r = upload(plane, src.path, {"dist/*.zip"});
  ASSERT_EQ(targets(r), (texts{base + "a.zip", base + "b.zip"}));
  const recordedRequest& a = r.uploads[0];
  EXPECT_EQ(a.path, "/api/agents/jobs/b-7/artifacts");
  EXPECT_EQ(a.body, "AAA");
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("Authorization"), "Bearer agent-tok");
  // A length equal to the file's three bytes shows that the body is sent with its size declared up
  // front and not in chunks.
  EXPECT_EQ(a.header("Content-Length"), "3");
  EXPECT_EQ(a.header("User-Agent").find("ferrolux"), std::string::npos) << a.header("User-Agent");
  EXPECT_EQ(r.uploads[1].body, "BB");
  EXPECT_EQ(r.log, "[Artifact] Uploaded a.zip (3 bytes)\n[Artifact] Uploaded b.zip (2 bytes)\n");
}

TEST(ArtifactsTest, AuthorizationIsSentEvenWithAnEmptyToken) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "a.zip", "x");
  artifactRun r = upload(plane, src.path, {"a.zip"}, "");
  ASSERT_EQ(r.uploads.size(), 1u);
  bool has = false;
  // The flag tells a missing header from one with an empty value, which the returned string alone
  // could not.
  std::string v = r.uploads[0].header("Authorization", &has);
  EXPECT_TRUE(has);
  // The server trims the blank at the end of the header value.
  EXPECT_TRUE(v == "Bearer " || v == "Bearer") << v;
}

// Patterns that reach nothing to upload: those refused (a ".." element, a path outside the tree),
// malformed ones (passed over while the rest go on) and those that match directories only.
TEST(ArtifactsTest, PatternsThatMatchNoFileToUploadAreQuiet) {
  // One case: files to create, patterns to run and what should come of them. The patterns come
  // from a function because some contain the paths of the temporary directories, which do not
  // exist until the case runs.
  struct tc {
    std::string name;
    std::vector<std::string> files;  // made below the source tree
    std::function<std::vector<std::string>(const tempDir& src, const tempDir& outside)> patterns;
    texts targets;
    std::string log;
  };
  const std::vector<tc> cases = {
      {"refused",
       {"a..b.zip", "sub/x.zip"},
       [](const tempDir& src, const tempDir& outside) -> std::vector<std::string> {
         // In turn: two dots within an existing file's name, a ".." that would end up inside the
         // tree again, a climb to the neighbouring directory, an absolute path outside, and an
         // absolute path to a file inside. Even those that name a file of the tree are refused,
         // and without a log line.
         return {"a..b.zip", "sub/../sub/x.zip", "../" + stdfs::path(outside.path).filename().string() + "/*",
                 outside / "secret.txt", src / "sub/x.zip"};
       },
       {},
       ""},
      {"malformed, and the rest go on",
       {"[", "ok.txt"},
       [](const tempDir&, const tempDir&) -> std::vector<std::string> {
         // A file named "[" exists, yet the pattern "[" does not fall back to a literal
         // comparison: it is malformed and uploads nothing.
         return {"[", "dist/[a-", "ok.txt"};
       },
       {base + "ok.txt"},
       "[Artifact] Uploaded ok.txt (2 bytes)\n"},
      {"directories",
       {"dist/inner/a.zip"},
       [](const tempDir&, const tempDir&) -> std::vector<std::string> {
         // The one file lies a level deeper than these patterns reach, so they find "dist",
         // "dist/inner" or the tree itself. Directories are neither descended into nor mentioned
         // in the log.
         return {"dist", "dist/", "*", "dist/*", "", "."};
       },
       {},
       ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    recordingPlane plane;
    tempDir outside;
    tempDir src;
    putFile(outside / "secret.txt", "s");
    // The two bytes of "ok" are the size that the expected log line gives.
    for (const std::string& f : c.files) putFile(src / f, f == "ok.txt" ? "ok" : "x");
    artifactRun r = upload(plane, src.path, c.patterns(src, outside));
    EXPECT_EQ(targets(r), c.targets);
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(ArtifactsTest, SizeLimitIsInclusiveAndEmptyFilesGoToo) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "big.bin", "");
  putFile(src / "huge.bin", "");
  putFile(src / "zero.bin", "");
  // Sparse files: quick to make, read as zeros.
  stdfs::resize_file(src / "big.bin", artifactSizeLimit);
  // One byte over the limit, the smallest size that has to be turned down.
  stdfs::resize_file(src / "huge.bin", artifactSizeLimit + 1);
  artifactRun r = upload(plane, src.path, {"*.bin"});
  ASSERT_EQ(targets(r), (texts{base + "big.bin", base + "zero.bin"}));
  EXPECT_EQ(r.uploads[0].bodySize, size_t(artifactSizeLimit));
  // 50 MiB is 50 * 1024 * 1024 = 52428800 bytes; a file of exactly that size is still sent.
  EXPECT_EQ(r.uploads[0].header("Content-Length"), "52428800");
  EXPECT_EQ(r.uploads[1].bodySize, 0u);
  EXPECT_EQ(r.log,
            "[Artifact] Uploaded big.bin (52428800 bytes)\n[Artifact] Not uploaded huge.bin: larger than 50 MiB\n"
            "[Artifact] Uploaded zero.bin (0 bytes)\n");
}

// Names are escaped as in a form: a space becomes "+", so a real "+" has to become "%2B", and "&"
// and "=" become "%26" and "%3D", or they would split the query. Bytes outside ASCII are escaped
// one by one, while "~", "-", "_" and "." stay. The log shows the name unescaped.
TEST(ArtifactsTest, NamesAreQueryEscaped) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "my app.zip", "1");
  putFile(src / "a&b+c=d.zip", "2");
  putFile(src / "\xc3\xa9t\xc3\xa9~-_.zip", "3");
  artifactRun r = upload(plane, src.path, {"my app.zip", "a&b+c=d.zip", "\xc3\xa9*"});
  EXPECT_EQ(targets(r), (texts{base + "my+app.zip", base + "a%26b%2Bc%3Dd.zip", base + "%C3%A9t%C3%A9~-_.zip"}));
  ASSERT_EQ(r.uploads.size(), 3u);
  // Decoded by the server, the name is the original again and has stayed one parameter.
  EXPECT_EQ(r.uploads[1].params.find("name")->second, "a&b+c=d.zip");
  EXPECT_EQ(r.log,
            "[Artifact] Uploaded my app.zip (1 bytes)\n[Artifact] Uploaded a&b+c=d.zip (1 bytes)\n"
            "[Artifact] Uploaded \xc3\xa9t\xc3\xa9~-_.zip (1 bytes)\n");
}

// The name goes out as the log shows it: a secret in it, in any of its masked forms, is masked in the
// upload's URL too.
TEST(ArtifactsTest, ASecretInTheNameIsMaskedInTheURL) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "build-S3cr3t-T0ken.zip", "1");
  putFile(src / "UzNjcjN0LVQwa2Vu.sig", "2");  // the secret's Base64 form
  putFile(src / "plain.zip", "3");
  artifactRun r = upload(plane, src.path, {"*"}, "agent-tok", {}, {{"T", "S3cr3t-T0ken"}});
  // The mask "***" is itself escaped, each star as "%2A". The order is byte-wise by file name: "U"
  // comes before "b" and "p".
  EXPECT_EQ(targets(r), (texts{base + "%2A%2A%2A.sig", base + "build-%2A%2A%2A.zip", base + "plain.zip"}));
  for (const auto& u : r.uploads) EXPECT_EQ(u.target.find("S3cr3t"), std::string::npos) << u.target;
  EXPECT_EQ(r.log,
            "[Artifact] Uploaded ***.sig (1 bytes)\n[Artifact] Uploaded build-***.zip (1 bytes)\n"
            "[Artifact] Uploaded plain.zip (1 bytes)\n");
}

TEST(ArtifactsTest, SameBaseNameTwiceAndOneFileByTwoPatterns) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "x/app.zip", "from x");
  putFile(src / "y/app.zip", "from y");
  // Patterns are worked through in order and nothing is merged. The first gives x/app.zip and
  // y/app.zip, the second and third give x/app.zip once more each: four posts, all under the name
  // "app.zip", told apart here by their bodies.
  artifactRun r = upload(plane, src.path, {"*/app.zip", "x/app.zip", "x/*.zip"});
  ASSERT_EQ(targets(r), (texts{base + "app.zip", base + "app.zip", base + "app.zip", base + "app.zip"}));
  EXPECT_EQ(r.uploads[0].body, "from x");
  EXPECT_EQ(r.uploads[1].body, "from y");
  EXPECT_EQ(r.uploads[2].body, "from x");
  EXPECT_EQ(r.uploads[3].body, "from x");
}

TEST(ArtifactsTest, TrailingSlashesOnTheBaseURLChangeNothing) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "a.zip", "x");
  // Simply joined, this address would give a target starting with "////api"; the slashes at its
  // end have to go first.
  artifactRun r = upload(plane, src.path, {"a.zip"}, "tok", plane.url() + "///");
  EXPECT_EQ(targets(r), (texts{base + "a.zip"}));
}

TEST(ArtifactsTest, ARefusedUploadGetsALineWithTheStatus) {
  recordingPlane plane;
  // Picks the status by the decoded file name. Both 200 and 201 count as uploaded; 404 and 500 end
  // in a line with the status, without the reply's body, and the files after them are still sent.
  plane.answer = [](const recordedRequest& r) {
    std::string n = r.params.find("name")->second;
    int status = n == "created.zip" ? 201 : n == "missing.zip" ? 404 : n == "broken.zip" ? 500 : 200;
    return test::cannedReply{status, "ignored reply body", "text/plain"};
  };
  tempDir src;
  for (const char* f : {"broken.zip", "created.zip", "missing.zip", "ok.zip"}) putFile(src / f, "x");
  artifactRun r = upload(plane, src.path, {"*.zip"});
  EXPECT_EQ(r.uploads.size(), 4u);
  EXPECT_EQ(r.log,
            "[Artifact] Not uploaded broken.zip: refused with status 500\n[Artifact] Uploaded created.zip (1 bytes)\n"
            "[Artifact] Not uploaded missing.zip: refused with status 404\n[Artifact] Uploaded ok.zip (1 bytes)\n");
}

TEST(ArtifactsTest, ARedirectThatRepeatsThePostSendsTheFileAgain) {
  recordingPlane plane;
  plane.answer = [](const recordedRequest& r) {
    test::cannedReply c{201, ""};
    // The first request is sent on to "/moved" with its query kept, and the second gets the 201.
    // Without the check of the path the redirect would lead to itself. Status 307 is what makes
    // the client repeat the method and body; after a 303 it would switch to GET.
    if (r.path != "/moved")
      c = {307, "", "text/plain", {{"Location", "/moved?" + r.target.substr(r.target.find('?') + 1)}}};
    return c;
  };
  tempDir src;
  putFile(src / "app.zip", "redirected body");
  artifactRun r = upload(plane, src.path, {"app.zip"});
  ASSERT_EQ(targets(r), (texts{base + "app.zip", "/moved?name=app.zip"}));
  // The body has to be read from its start again for the second post. The log has one line for the
  // file, with its 15 bytes counted once.
  EXPECT_EQ(r.uploads[1].body, "redirected body");
  EXPECT_EQ(r.uploads[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.log, "[Artifact] Uploaded app.zip (15 bytes)\n");
}

TEST(ArtifactsTest, NoServerGivesALineWithTheTransportError) {
  recordingPlane plane;
  tempDir src;
  putFile(src / "a.zip", "x");
  int deadPort;
  {
    // A plane that is started and destroyed at once leaves a port number on which nothing listens
    // any more.
    recordingPlane gone;
    deadPort = gone.port;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(deadPort);
  artifactRun r = upload(plane, src.path, {"a.zip"}, "tok", url);
  const std::string line = "[Artifact] Not uploaded a.zip: upload failed: Post \"" + url + base + "a.zip\": ";
  // Compares the start of the line only, since the reason at its end comes from the transport. The
  // count of line feeds below makes sure that this reason does not spread over several lines.
  EXPECT_EQ(r.log.rfind(line, 0), 0u) << r.log;
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
}

TEST(ArtifactsTest, LinksLeadingOutOfTheTreeArePassedOver) {
  recordingPlane plane;
  tempDir outside;
  tempDir src;
  putFile(outside / "secret.txt", "agent's secret");
  putFile(outside / "dir/secret.zip", "agent's secret");
  putFile(src / "real/app.bin", "inside");
  stdfs::create_directories(src / "dist");
  // A link's relative target counts from the link's own directory, so this one leads to
  // real/app.bin inside the tree. It is uploaded, under the link's name.
  stdfs::create_symlink("../real/app.bin", src / "dist/in.zip");
  stdfs::create_symlink(outside / "secret.txt", src / "dist/out.zip");
  // From "dist" two steps up is the directory that holds the source tree, so this link leaves the
  // tree by a relative path.
  stdfs::create_symlink("../../" + stdfs::path(outside.path).filename().string() + "/secret.txt", src / "dist/up.zip");
  stdfs::create_symlink(src / "nowhere", src / "dist/dangling.zip");
  // Here the file itself is an ordinary one and a directory on the way to it is the link, so a
  // look at the last element alone would not notice.
  stdfs::create_directory_symlink(outside / "dir", src / "ext");
  artifactRun r = upload(plane, src.path, {"dist/*.zip", "ext/*.zip", "dist/out.zip", "ext/secret.zip"});
  ASSERT_EQ(targets(r), (texts{base + "in.zip"}));
  EXPECT_EQ(r.uploads[0].body, "inside");
  // Each refused match says so, without saying where it leads.
  const std::string refused = ": not a readable regular file inside the source tree\n";
  EXPECT_EQ(r.log, "[Artifact] Not uploaded dangling.zip" + refused + "[Artifact] Uploaded in.zip (6 bytes)\n" +
                       "[Artifact] Not uploaded out.zip" + refused + "[Artifact] Not uploaded up.zip" + refused +
                       "[Artifact] Not uploaded secret.zip" + refused + "[Artifact] Not uploaded out.zip" + refused +
                       "[Artifact] Not uploaded secret.zip" + refused);
}

// A loopback HTTP server for one upload at a time that reads the body at a fixed pace, a slow
// link, or not at all, a stalled one; it answers 201 once the whole body is in.
struct throttledServer {
  int listenFd = -1;
  int port = 0;
  size_t bytesPerSecond = 0;  // 0: the body is never read
  // Set by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> quit{false};
  // Body bytes read so far, written by the server thread and read by the test. It is not set back
  // between connections, so a server is good for one upload: a second would begin with the first
  // one's count.
  std::atomic<size_t> received{0};
  std::thread th;

  explicit throttledServer(size_t rate) : bytesPerSecond(rate) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small buffers: what the client has sent is close to what the server has read.
    int small = 64 << 10;
    ::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays 0 from the initialisation, so the system picks a free one; getsockname then
    // tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listenFd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, because the thread uses the listening descriptor as soon as it runs.
    th = std::thread([this] { serve(); });
  }
  ~throttledServer() {
    // The order matters: the thread has to see quit before join can return, and the descriptor is
    // closed when nobody polls it any more. The thread notices within about 100 ms, the length of
    // one poll or one tick.
    quit = true;
    th.join();
    ::close(listenFd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Waits in slices of 100 ms so that quit is noticed although nothing arrives. False means
  // shutdown; true can also mean a hang-up or an error, which the accept or recv that follows then
  // reports.
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!quit) {
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  // Takes the next connection once the last one is done, so an exchange that is held up holds up
  // those behind it.
  void serve() {
    while (waitReadable(listenFd)) {
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  // Serves one request: reads the head, then takes the body at the set pace, or leaves it unread,
  // and answers when it is complete. Returning early closes the connection without a reply.
  void handle(int c) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(c)) return;
      ssize_t n = ::recv(c, buf, 1, 0);  // byte by byte: nothing of the body is taken early
      if (n <= 0) return;
      head.append(buf, 1);
    }
    // The searched text is 16 characters long, hence at + 16; stoull stops at the carriage return
    // after the digits. Without the header the length is 0 and the reply follows at once.
    const size_t at = head.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
    // With the body left unread, the client can send until the socket buffers are full and then
    // makes no more progress.
    if (bytesPerSecond == 0) {
      while (!quit) {
        // Does not ask for POLLIN: the unread body would make every poll return at once and the
        // loop would spin.
        pollfd p{c, POLLRDHUP, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;  // the client gave up
      }
      return;
    }
    // A tenth of the rate for every 100 ms: 800000 bytes a second gives 80000 a tick. The minimum
    // of 1 keeps a rate below 10 from rounding to 0, with which the loop would not get on.
    const size_t perTick = std::max<size_t>(bytesPerSecond / 10, 1);
    while (received < length) {
      // The end of the tick is fixed before the reading starts, so time spent waiting for data is
      // part of the 100 ms and does not lower the rate.
      const auto tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      size_t taken = 0;
      while (taken < perTick && received < length) {
        if (!waitReadable(c)) return;
        // The smallest of three bounds: the buffer, what is left of this tick and what is left of
        // the body. A tick of 80000 bytes takes at least two reads with the 65536-byte buffer.
        ssize_t n = ::recv(c, buf, std::min({sizeof buf, perTick - taken, length - received}), 0);
        if (n <= 0) return;
        taken += static_cast<size_t>(n);
        received += static_cast<size_t>(n);
      }
      std::this_thread::sleep_until(tick);
    }
    // An empty body and "Connection: close" match what serve does next, which is to close the
    // connection.
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
};

// A large artifact over a slow link takes longer than one exchange of the control-plane client
// may (30 s): as long as bytes keep moving it goes through. That limit is shortened here (to 1.5 s,
// or 3 s in an instrumented build), and so is the file. (That the stall limit ends only an exchange
// without progress, whatever it takes in all, is HttpTest.StallLimitEndsAnExchangeWithoutProgressOnly.)
TEST(ArtifactsTest, ALargeArtifactOverASlowLinkGoesThrough) {
  recordingPlane plane;  // the log stream's
  const size_t rate = 800 * 1000;
  // Twice the exchange's limit for the whole file: 3 s.
  const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(test::shortWaits().exchange).count();
  // With a limit of 1500 ms this is 800000 * 2 * 1500 / 1000 = 2400000 bytes, three seconds'
  // worth. The division comes last, because 1500 / 1000 alone would already be cut down to 1.
  const size_t size = rate * 2 * static_cast<size_t>(limitMs) / 1000;
  throttledServer slow(rate);
  tempDir src;
  putFile(src / "big.tar", "");
  stdfs::resize_file(src / "big.tar", size);
  job j;
  j.buildId = "b-7";
  j.artifactPaths = {"big.tar"};
  config cfg = plane.cfg();
  cfg.apiURL = slow.url();
  // Shortens the waits of the control-plane client; the artifact limits keep their defaults, as no
  // limits are passed below.
  cfg.waits = test::shortWaits();
  auto ls = test::streamFor(plane, j);
  const auto started = std::chrono::steady_clock::now();
  uploadArtifacts({}, cfg, "tok", j, src.path, *ls);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = test::closeAndRead(plane, *ls);
  EXPECT_EQ(log, "[Artifact] Uploaded big.tar (" + std::to_string(size) + " bytes)\n");
  EXPECT_EQ(slow.received, size);
  // The server's pace, not the client, made it take this long.
  EXPECT_GT(took, cfg.waits.exchange);
}

// The time limit of an upload is its own overall one, however well the bytes move.
TEST(ArtifactsTest, AnUploadEndsAtItsOverallLimit) {
  recordingPlane plane;
  // Three seconds' worth at the server's pace, against an overall limit of one second, so the
  // upload is cut off while bytes are still moving.
  const size_t size = 2400 * 1000;
  throttledServer slow(800 * 1000);
  tempDir src;
  putFile(src / "big.tar", "");
  stdfs::resize_file(src / "big.tar", size);
  job j;
  j.buildId = "b-7";
  j.artifactPaths = {"big.tar"};
  config cfg = plane.cfg();
  cfg.apiURL = slow.url();
  artifactLimits limits;
  limits.overall = std::chrono::seconds(1);
  auto ls = test::streamFor(plane, j);
  uploadArtifacts({}, cfg, "tok", j, src.path, *ls, limits);
  const std::string log = test::closeAndRead(plane, *ls);
  EXPECT_EQ(log.rfind("[Artifact] Not uploaded big.tar: upload failed: Post \"" + slow.url() + base + "big.tar\": ", 0),
            0u)
      << log;
  // Part of the file at most has arrived, so it was the limit that ended the upload and not a
  // reply to a complete body.
  EXPECT_LT(slow.received, size);
}

// An upload in which nothing moves any more fails at the stall limit, with a line that says so.
TEST(ArtifactsTest, AStalledUploadFailsWithALine) {
  recordingPlane plane;
  // A rate of 0 makes the server read the head and then nothing of the body.
  throttledServer stuck(0);
  tempDir src;
  putFile(src / "big.tar", "");
  stdfs::resize_file(src / "big.tar", 40 << 20);  // more than the socket buffers take in
  job j;
  j.buildId = "b-7";
  j.artifactPaths = {"big.tar"};
  config cfg = plane.cfg();
  cfg.apiURL = stuck.url();
  auto ls = test::streamFor(plane, j);
  artifactLimits limits;
  // Only the stall limit is shortened; the message below repeats it as "1s", which shows that this
  // limit ended the upload and not the overall one.
  limits.stall = std::chrono::seconds(1);
  uploadArtifacts({}, cfg, "tok", j, src.path, *ls, limits);
  EXPECT_EQ(test::closeAndRead(plane, *ls), "[Artifact] Not uploaded big.tar: upload failed: Post \"" + stuck.url() +
                                                base + "big.tar\": no progress for 1s\n");
}

// Opening a pipe for reading normally blocks until there is a writer, and here there is none, so
// the upload must not wait on it. "z.zip" sorts after "pipe.zip", so its arrival shows that the
// run got past the pipe.
TEST(ArtifactsTest, NamedPipesAreNotRegularFiles) {
  recordingPlane plane;
  tempDir src;
  ASSERT_EQ(mkfifo((src / "pipe.zip").c_str(), 0600), 0);
  putFile(src / "z.zip", "z");
  artifactRun r = upload(plane, src.path, {"*.zip"});
  EXPECT_EQ(targets(r), (texts{base + "z.zip"}));
}

}  // namespace
}  // namespace fx
