/*
 * Serves bare repositories over TLS by passing requests to a git http-backend child and turning
 * its CGI output into HTTP replies. startGitHttps makes the certificate on first use, binds the
 * port and then listens on a thread of its own. For each request, handle first records it, then
 * tries the redirects, then checks the credentials, and only then runs the backend. The server's
 * mutex covers the recorded requests and the redirects, which a test may read or replace while
 * requests are being served; the other options stay as they were at the start.
 */
#include "support/git_https_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/text/text.h"

namespace fx::test {

struct gitHttpsServer {
  gitHttpsOptions opts;
  std::unique_ptr<httplib::SSLServer> srv;
  std::thread th;
  int port = 0;
  mutable std::mutex mu;
  std::vector<gitHttpsRequest> seen;
};

namespace {

namespace fs = std::filesystem;

struct certFiles {
  std::string cert, key, failure;
};

// A self-signed certificate (EC P-256, a day long) for both loopback addresses, usable as its own
// trust anchor.
certFiles makeCertificate() {
  certFiles out;
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's files. A folder that cannot be made shows up below, when the files cannot be opened.
  const fs::path dir = fs::temp_directory_path() / ("fx-tls-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  out.cert = (dir / "loopback.pem").string();
  out.key = (dir / "loopback.key").string();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) {
    out.failure = "cannot make a key";
    return out;
  }
  // X.509 counts versions from 0, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()));
  // The start lies an hour back, so that a clock slightly behind this one does not see a
  // certificate that is not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // The signature covers the names, dates, key and extensions, so it has to come after all of them
  // are set.
  X509_sign(x, key, EVP_sha256());
  FILE* cf = std::fopen(out.cert.c_str(), "w");
  FILE* kf = std::fopen(out.key.c_str(), "w");
  if (cf == nullptr || kf == nullptr || !PEM_write_X509(cf, x) ||
      !PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    out.failure = "cannot write the certificate";
  }
  if (cf != nullptr) std::fclose(cf);
  if (kf != nullptr) std::fclose(kf);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The local static is filled once, even when several threads get here together. A failure is kept
// as well: later calls see the same failure text and do not try again.
const certFiles& certificate() {
  static const certFiles files = makeCertificate();
  return files;
}

struct cgiReply {
  // 500 stands until a header block has been found in the backend's output, so a pipe that cannot
  // be made or a backend that prints nothing becomes a server error.
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs git http-backend for one request: the body on its standard input, the CGI reply from its
// standard output.
cgiReply runBackend(const gitHttpsOptions& opts, const httplib::Request& req) {
  std::vector<std::string> env = {"GIT_PROJECT_ROOT=" + opts.projectRoot,
                                  "GIT_HTTP_EXPORT_ALL=1",
                                  "PATH_INFO=" + req.path,
                                  "REQUEST_METHOD=" + req.method,
                                  "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                                  "REMOTE_ADDR=127.0.0.1",
                                  "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  // For "/r.git/info/refs?service=git-upload-pack" the query is "service=git-upload-pack"; without
  // a question mark the variable is set but empty.
  const size_t q = req.target.find('?');
  env.push_back("QUERY_STRING=" + (q == std::string::npos ? std::string() : req.target.substr(q + 1)));
  if (req.has_header("Content-Type")) env.push_back("CONTENT_TYPE=" + req.get_header_value("Content-Type"));
  if (req.has_header("Content-Encoding"))
    env.push_back("HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"));
  if (req.has_header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));

  cgiReply out;
  int in[2], o[2];
  if (::pipe(in) != 0) return out;
  if (::pipe(o) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return out;
  }
  // The pointer list is built before the fork, because allocating in the child of a threaded
  // process can hang on a heap lock that another thread held. The pointers lead into env, which
  // must not change from here on.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(o[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(o[0]);
    ::close(o[1]);
    char git[] = "git", sub[] = "http-backend";
    char* argv[] = {git, sub, nullptr};
    ::execvpe("git", argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(o[1]);
  // The body goes in on a thread of its own, so that a backend that answers before reading all of
  // it cannot hold both sides up.
  std::thread feeder([fd = in[1], &body = req.body] {
    ::signal(SIGPIPE, SIG_IGN);
    size_t at = 0;
    while (at < body.size()) {
      // A pipe may take only part of the body, so the position moves by what was accepted. An
      // error, such as a backend that has closed its input, ends the feeding early.
      ssize_t n = ::write(fd, body.data() + at, body.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::string raw;
  char buf[65536];
  // End of file arrives only once the write end is closed everywhere, which is why the parent gave
  // up its own copy before this loop.
  for (;;) {
    ssize_t n = ::read(o[0], buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(o[0]);
  // The thread reads the request's body by reference, so it must end before this function returns.
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);

  // end is where the header text stops and skip is the length of the separator: in "A:
  // b\r\n\r\nxyz" end is 4 and the body starts at 8. Bare line feeds are tried only when no CRLF
  // pair is found.
  size_t end = raw.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = raw.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) return out;
  out.status = 200;
  for (auto line : split(std::string_view(raw).substr(0, end), '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    // CGI gives the status as a header, not as a status line; atoi stops at the space, so "404 Not
    // Found" yields 404. Without this header the reply stays at 200.
    if (equalFoldAscii(name, "Status")) {
      out.status = std::atoi(value.c_str());
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  out.body = raw.substr(end + skip);
  return out;
}

// The request is recorded before any decision, so redirected and refused requests appear in the
// list too.
void handle(gitHttpsServer& s, const httplib::Request& req, httplib::Response& res) {
  {
    gitHttpsRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::lock_guard<std::mutex> g(s.mu);
    s.seen.push_back(std::move(r));
  }
  // Working on a copy lets setRedirects replace the map meanwhile and keeps the lock from being
  // held while the backend runs.
  std::map<std::string, std::string> redirects;
  {
    std::lock_guard<std::mutex> g(s.mu);
    redirects = s.opts.redirects;
  }
  for (const auto& [prefix, base] : redirects) {
    // The added slash keeps matches to whole path segments: "/old" takes "/old/r.git" but not
    // "/older/r.git". When several prefixes fit, the first in map order wins, so "/a" goes before
    // "/a/b".
    if (hasPrefix(req.target, prefix + "/")) {
      res.status = 301;
      res.set_header("Location", base + req.target.substr(prefix.size()));
      return;
    }
  }
  // This comes after the redirects, so a redirect is answered without credentials.
  if (!s.opts.basicCredentials.empty() &&
      req.get_header_value("Authorization") != "Basic " + base64Encode(s.opts.basicCredentials)) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
    return;
  }
  cgiReply c = runBackend(s.opts, req);
  res.status = c.status;
  std::string type = "application/octet-stream";
  // The type is handed to set_content, and the backend's length is dropped because the HTTP
  // library states the length of the body itself.
  for (const auto& [k, v] : c.headers) {
    if (equalFoldAscii(k, "Content-Type")) {
      type = v;
    } else if (!equalFoldAscii(k, "Content-Length")) {
      res.set_header(k, v);
    }
  }
  res.set_content(c.body, type);
}

}  // namespace

// Constructor and destructor are defined here because the unique_ptr needs the complete
// gitHttpsServer, which the header only declares.
gitHttpsHandle::gitHttpsHandle() = default;

gitHttpsHandle::~gitHttpsHandle() {
  if (server && server->srv) {
    // Stopping makes listen_after_bind return, without which the join would wait for ever.
    server->srv->stop();
    if (server->th.joinable()) server->th.join();
  }
}

std::string loopbackCertificateFile() { return certificate().cert; }

error startGitHttps(const gitHttpsOptions& opts, gitHttpsHandle& out) {
  const certFiles& cert = certificate();
  if (!cert.failure.empty()) return makeError(cert.failure);
  auto s = std::make_unique<gitHttpsServer>();
  s->opts = opts;
  s->srv = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  if (!s->srv->is_valid()) return makeError("the TLS server cannot be set up");
  // The handler and the thread keep this plain pointer; it stays valid when the unique_ptr moves
  // into out, since the object itself does not move.
  gitHttpsServer* raw = s.get();
  auto h = [raw](const httplib::Request& req, httplib::Response& res) { handle(*raw, req, res); };
  s->srv->Get(".*", h);
  s->srv->Post(".*", h);
  // Binding happens before the thread starts, so that a failure can be returned and the chosen
  // port is known to the caller.
  if (opts.port == 0) {
    s->port = s->srv->bind_to_any_port(opts.host);
    if (s->port <= 0) return makeError("cannot listen on " + opts.host);
  } else {
    if (!s->srv->bind_to_port(opts.host, opts.port))
      return makeError("cannot listen on " + opts.host + ":" + std::to_string(opts.port));
    s->port = opts.port;
  }
  s->th = std::thread([raw] { raw->srv->listen_after_bind(); });
  // Waits for the listening thread to get going, for 5000 rounds of 1 ms at most.
  for (int i = 0; i < 5000 && !s->srv->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.server = std::move(s);
  return noError();
}

// The handle must have been filled by startGitHttps; an empty one has no server to read from.
std::string baseUrl(const gitHttpsHandle& h) {
  return "https://" + h.server->opts.host + ":" + std::to_string(h.server->port);
}

int port(const gitHttpsHandle& h) { return h.server->port; }

// A request that has already taken its copy of the redirects still follows the old ones.
void setRedirects(gitHttpsHandle& h, std::map<std::string, std::string> redirects) {
  std::lock_guard<std::mutex> g(h.server->mu);
  h.server->opts.redirects = std::move(redirects);
}

std::vector<gitHttpsRequest> requests(const gitHttpsHandle& h) {
  std::lock_guard<std::mutex> g(h.server->mu);
  return h.server->seen;
}

}  // namespace fx::test
