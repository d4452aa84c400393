// The process-wide HTTP client on libcurl.
//
// DNS answers and TLS sessions live in one share handle for the whole process. Open connections
// live in the easy handles, which are pooled: libcurl does not support one connection cache used
// by several threads at once, so each exchange borrows a handle (with the connections it keeps
// alive) for its own length and gives it back afterwards.
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/http.h"
#include "platform/env.h"
#include "platform/http_detail.h"
#include "platform/duration.h"
#include "platform/http_proxy.h"
#include "platform/text.h"

namespace fx {

namespace {

constexpr size_t maxIdleHandles = 16;

struct curlClient {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<CURL*> idle;
  std::string userAgent;  // the default identification, for requests without a User-Agent header
  bool ready = false;
  std::string initFailure;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<curlClient*>(userp)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userp) {
  static_cast<curlClient*>(userp)->locks[data].unlock();
}

// Made on first use and kept for the life of the process (never torn down, so no exchange on
// another thread can outlive it).
curlClient& client() {
  static std::once_flag once;
  static curlClient* c = nullptr;
  std::call_once(once, [] {
    c = new curlClient;
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      c->initFailure = curl_easy_strerror(rc);
      return;
    }
    c->share = curl_share_init();
    if (c->share == nullptr) {
      c->initFailure = "cannot create the shared state";
      return;
    }
    curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(c->share, CURLSHOPT_USERDATA, c);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    c->userAgent = std::string("libcurl/") + (info != nullptr ? info->version : LIBCURL_VERSION);
    c->ready = true;
  });
  return *c;
}

size_t onReplyData(char* data, size_t size, size_t nmemb, void* userp);
const char* noProxyList();

// A new handle carries the options that every exchange shares, for its whole life; an exchange sets
// only its own (URL, time limit, proxy, headers, method and body, where the reply goes) and clears
// them again when it gives the handle back, so no handle is ever reset and set up again.
CURL* newHandle(curlClient& c) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList());
  // 301/302/303 turn the POST into a GET without a body, 307/308 send it again. Credentials in
  // the headers are dropped by libcurl when a redirect leaves the host (or changes port/scheme).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  applyPlatformTLS(h);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The default identification; a User-Agent header of the request takes its place.
  curl_easy_setopt(h, CURLOPT_USERAGENT, c.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onReplyData);
  return h;
}

CURL* borrowHandle(curlClient& c) {
  {
    std::lock_guard<std::mutex> lock(c.poolMu);
    if (!c.idle.empty()) {
      CURL* h = c.idle.back();
      c.idle.pop_back();
      return h;
    }
  }
  return newHandle(c);
}

void returnHandle(curlClient& c, CURL* h) {
  // Nothing of this exchange stays behind: its headers, buffers and callbacks' data are gone after
  // it. The live connections and the share stay.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 0L);
  // A signing exchange's credentials never stay with the handle for the next one.
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, nullptr);
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  {
    std::lock_guard<std::mutex> lock(c.poolMu);
    if (c.idle.size() < maxIdleHandles) {
      c.idle.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

struct exchange {
  const httpRequest* req = nullptr;
  CURL* handle = nullptr;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stoppedReading = false;  // the reply body was cut off at maxReplyBytes on purpose
  bool readFailed = false;      // the streamed request body failed
  bool writerFailed = false;    // the reply writer refused a piece
};

size_t onReplyData(char* data, size_t size, size_t nmemb, void* userp) {
  auto* x = static_cast<exchange*>(userp);
  const size_t n = size * nmemb;
  if (x->req->replyWriter) {
    // The body of a success goes to the writer; any other reply's is kept like every body.
    long status = 0;
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      if (x->req->replyWriter(data, n)) return n;
      x->writerFailed = true;
      return 0;
    }
  }
  const size_t room = x->req->maxReplyBytes - x->body.size();
  if (n <= room) {
    x->body.append(data, n);
    return n;
  }
  x->body.append(data, room);
  x->stoppedReading = true;
  return room;  // less than offered: libcurl stops the transfer
}

// One header line of the reply; a status line starts a new response (after a 100 Continue or a
// redirect), whose fields replace those kept so far.
size_t onReplyHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* x = static_cast<exchange*>(userp);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = trimSpace(line.substr(colon + 1));
  x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// Abandons the exchange once the request's context has ended.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(userp);
  return isDone(x->req->ctx) ? 1 : 0;
}

size_t onRequestData(char* buf, size_t size, size_t nitems, void* userp) {
  auto* x = static_cast<exchange*>(userp);
  const size_t n = size * nitems;
  const long long got = x->req->bodyReader(buf, n);
  if (got < 0 || static_cast<unsigned long long>(got) > n) {
    x->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

int onRequestSeek(void* userp, curl_off_t offset, int origin) {
  auto* x = static_cast<exchange*>(userp);
  if (origin != SEEK_SET || offset != 0 || !x->req->bodyRewind) return CURL_SEEKFUNC_CANTSEEK;
  return x->req->bodyRewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// "Post" for POST: the operation as it reads in error texts.
std::string operationName(const std::string& method) {
  std::string op = toLowerAscii(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool validHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (ch <= 0x20 || ch >= 0x7F || ch == ':') return false;
  }
  return true;
}

bool validHeaderValue(const std::string& value) {
  for (char ch : value) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  }
  return true;
}

// The proxy variables as they were at the first exchange: the environment does not change after
// start-up, and reading it for every exchange would cost a scan of it each time. These are all the
// names the proxy decision reads.
struct proxyEnvironment {
  std::vector<std::pair<std::string, std::string>> values;
  std::string noProxy;  // the list for the hops after a redirect
};

std::string cachedValue(const proxyEnvironment& e, const char* name) {
  for (const auto& [n, v] : e.values) {
    if (n == name) return v;
  }
  return std::string();
}

const proxyEnvironment& proxyEnv() {
  static const proxyEnvironment* env = [] {
    auto* e = new proxyEnvironment;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      e->values.emplace_back(name, getEnv(name).value_or(std::string()));
    }
    e->noProxy = proxyExceptionsForRedirects([e](const char* name) { return cachedValue(*e, name); });
    return e;
  }();
  return *env;
}

const char* noProxyList() { return proxyEnv().noProxy.c_str(); }

std::string environmentValue(const char* name) { return cachedValue(proxyEnv(), name); }

struct headerList {
  curl_slist* list = nullptr;
  ~headerList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The request's header lines for libcurl: "" when they are all well-formed, else why not.
std::string buildHeaders(const httpRequest& req, headerList& headers) {
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name)) return "invalid header field name";
    if (!validHeaderValue(value)) return "invalid value for header field \"" + name + "\"";
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return "out of memory";
    if (curl_strequal(name.c_str(), "Content-Type")) hasContentType = true;
  }
  // libcurl signs every header it is given, these two included, so a signed request carries only
  // its own.
  if (req.sigv4) return std::string();
  if (!headers.add("Expect:")) return "out of memory";  // no 100-continue round trip
  // libcurl would label a body without a type as a form; it goes out without one instead.
  if (!hasContentType && !headers.add("Content-Type:")) return "out of memory";
  return std::string();
}

// Sets the borrowed handle up for one exchange: address, limit, proxy, headers, method and body.
void setUpTransfer(CURL* h, const httpRequest& req, const headerList& headers, exchange& x, char* errorText) {
  long long timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
  long long stallSeconds = std::chrono::duration_cast<std::chrono::seconds>(req.stallTimeout).count();
  if (req.stallTimeout.count() > 0 && stallSeconds < 1) stallSeconds = 1;
  if (stallSeconds > LONG_MAX) stallSeconds = LONG_MAX;
  if (timeoutMs <= 0 && !(stallSeconds > 0 && req.timeout.count() == 0)) {
    timeoutMs = req.timeout.count() > 0 ? 1 : 30000;  // never without a limit
  }
  if (timeoutMs < 0) timeoutMs = 0;
  if (timeoutMs > LONG_MAX) timeoutMs = LONG_MAX;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  if (stallSeconds > 0) {
    // Less than a byte a second over the whole window: nothing moved.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallSeconds));
  }
  if (!req.followRedirects) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.sigv4) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_AWS_SIGV4));
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.sigv4->scope.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, req.sigv4->accessKey.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.sigv4->secretKey.c_str());
  }
  if (req.keepReplyHeaders) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onReplyHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  // The proxy is always set explicitly, so libcurl never reads the environment itself; "" is a
  // direct connection. Hops after a redirect keep the first hop's proxy unless they are loopback
  // or listed in NO_PROXY (the handle's list). libcurl copies the text.
  const std::string proxy = chooseProxy(req.url, environmentValue, systemProxyFor);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  applyProxyAuth(h, proxy);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const bool streamed = static_cast<bool>(req.bodyReader);
  const std::string& body = req.borrowedBody != nullptr ? *req.borrowedBody : req.body;
  if (req.method == "GET" && !streamed && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if ((req.method == "DELETE" || req.method == "HEAD") && !streamed && body.empty()) {
    // Without a body, and so without the form type that libcurl gives a POST's.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (streamed) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRequestData);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onRequestSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }

  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
}

}  // namespace

std::string replyHeader(const httpReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n.size() == name.size() && curl_strnequal(n.c_str(), std::string(name).c_str(), n.size())) return v;
  }
  return std::string();
}

httpReply httpSend(const httpRequest& req) {
  httpReply reply;
  const auto fail = [&](const std::string& why) {
    reply.status = 0;
    reply.body.clear();
    reply.err = makeError(operationName(req.method) + " \"" + req.url + "\": " + why);
    return reply;
  };

  // A URL without a scheme would be guessed at by libcurl; it is refused like any other scheme
  // than http and https.
  if (req.url.find("://") == std::string::npos) return fail("unsupported protocol scheme \"\"");

  curlClient& c = client();
  if (!c.ready) return fail("HTTP client unavailable: " + c.initFailure);

  headerList headers;
  if (std::string why = buildHeaders(req, headers); !why.empty()) return fail(why);

  CURL* h = borrowHandle(c);
  if (h == nullptr) return fail("cannot create a transfer");

  exchange x;
  x.req = &req;
  x.handle = h;
  char errorText[CURL_ERROR_SIZE] = {0};
  setUpTransfer(h, req, headers, x, errorText);
  if (req.ctx) {
    if (isDone(req.ctx)) {
      returnHandle(c, h);
      return fail(contextError(req.ctx).text);
    }
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  returnHandle(c, h);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.stoppedReading && status > 0)) {
    reply.status = status;
    reply.body = std::move(x.body);
    reply.headers = std::move(x.headers);
    return reply;
  }
  if (x.readFailed) return fail("reading the request body failed");
  if (x.writerFailed) return fail("writing the reply body failed");
  if (rc == CURLE_OPERATION_TIMEDOUT && req.stallTimeout.count() > 0 && errorText[0] != '\0' &&
      std::string_view(errorText).starts_with("Operation too slow")) {
    return fail("stalled: nothing moved for " + formatDuration(req.stallTimeout));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx && isDone(req.ctx)) return fail(contextError(req.ctx).text);
  std::string why = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
  return fail(why);
}

}  // namespace fx
