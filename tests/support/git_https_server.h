// A git smart-HTTP server over TLS on a loopback address for checkout tests: `git http-backend` as
// CGI behind a cpp-httplib server, with a certificate of its own (made at start, valid for 127.0.0.1
// and 127.0.0.2) that git trusts through GIT_SSL_CAINFO. It can demand HTTP Basic credentials,
// answer paths under a prefix with a redirect, and records every request it gets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/error.h"

namespace fx::test {

struct gitHttpsRequest {
  std::string method;
  std::string target;  // path and query
  std::multimap<std::string, std::string> headers;
};

struct gitHttpsOptions {
  std::string host = "127.0.0.1";  // 127.0.0.1 or 127.0.0.2
  int port = 0;                    // 0: any free port
  std::string projectRoot;         // the folder that holds the bare repositories
  std::string basicCredentials;    // "user:password" that every request must carry; "" for none
  // Requests whose path begins with the prefix get a 301 to the base with the prefix removed: a
  // redirect of "/old/r.git/info/refs?x" with {"/old", "https://127.0.0.2:99"} leads to
  // "https://127.0.0.2:99/r.git/info/refs?x".
  std::map<std::string, std::string> redirects;
};

struct gitHttpsServer;
struct gitHttpsHandle {
  std::unique_ptr<gitHttpsServer> server;
  gitHttpsHandle();
  gitHttpsHandle(const gitHttpsHandle&) = delete;
  gitHttpsHandle& operator=(const gitHttpsHandle&) = delete;
  ~gitHttpsHandle();
};

// The certificate for both loopback addresses, written once per process: its PEM file's path.
std::string loopbackCertificateFile();

// Starts the server; its URL base is "https://HOST:PORT".
error startGitHttps(const gitHttpsOptions& opts, gitHttpsHandle& out);
std::string baseUrl(const gitHttpsHandle& h);
int port(const gitHttpsHandle& h);
std::vector<gitHttpsRequest> requests(const gitHttpsHandle& h);
// Replaces the redirects (for a server whose targets are known only once it listens).
void setRedirects(gitHttpsHandle& h, std::map<std::string, std::string> redirects);

}  // namespace fx::test
