// The process-wide HTTP client on libcurl.
//
// DNS answers and TLS sessions live in one share handle for the whole process. Open connections
// live in the transfers' own multi handles, which are pooled with their easy handles: libcurl does
// not support one connection cache used by several threads at once, so each exchange borrows a
// handle pair (with the connections it keeps alive) for its own length and gives it back afterwards.
// Each exchange is driven through its multi handle, so that the end of the request's context can
// wake it at once.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/net/http.h"
#include "platform/net/http_internal.h"
#include "platform/net/http_proxy.h"
#include "platform/runtime/env.h"
#include "platform/runtime/locks.h"
#include "platform/text/text.h"

namespace fx {

namespace {

constexpr size_t maxIdleHandles = 16;

// One easy handle and the multi handle that drives it and keeps its connections.
struct transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct curlClient {
  CURLSH* share = nullptr;
  // Taken and let go by libcurl through the share's callbacks, one per kind of shared data.
  mutex locks[CURL_LOCK_DATA_LAST];
  mutex poolMu;
  std::vector<transfer> idle FX_GUARDED_BY(poolMu);
  std::string userAgent;  // the default identification, for requests without a User-Agent header
  bool ready = false;
  std::string initFailure;
};

// libcurl pairs the two calls itself; no scope of ours holds the lock.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) FX_NO_THREAD_SAFETY_ANALYSIS {
  static_cast<curlClient*>(userp)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userp) FX_NO_THREAD_SAFETY_ANALYSIS {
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
CURL* newEasyHandle(curlClient& c) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList());
  // Redirects are followed by httpSend itself, one hop at a time, so that each can be checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  applyPlatformTLS(h);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The default identification; a User-Agent header of the request takes its place.
  curl_easy_setopt(h, CURLOPT_USERAGENT, c.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onReplyData);
  return h;
}

transfer newTransfer(curlClient& c) {
  transfer t;
  t.easy = newEasyHandle(c);
  if (t.easy == nullptr) return {};
  t.multi = curl_multi_init();
  if (t.multi == nullptr) {
    curl_easy_cleanup(t.easy);
    return {};
  }
  return t;
}

transfer borrowTransfer(curlClient& c) {
  {
    lockGuard lock(c.poolMu);
    if (!c.idle.empty()) {
      transfer t = c.idle.back();
      c.idle.pop_back();
      return t;
    }
  }
  return newTransfer(c);
}

void returnTransfer(curlClient& c, transfer t) {
  CURL* h = t.easy;
  // Nothing of this exchange stays behind: its headers, buffers and callbacks' data are gone after
  // it. The live connections and the share stay.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  // A signing exchange's credentials never stay with the handle for the next one.
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, nullptr);
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
  {
    lockGuard lock(c.poolMu);
    if (c.idle.size() < maxIdleHandles) {
      c.idle.push_back(t);
      return;
    }
  }
  curl_multi_cleanup(t.multi);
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
  bool stalled = false;         // no byte moved for stallLimit
  curl_off_t moved = -1;        // bytes sent and received so far, at lastMove
  std::chrono::steady_clock::time_point lastMove;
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

// One header line of the reply; a status line starts a new response (after a 100 Continue), whose
// fields replace those kept so far.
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

// Abandons the exchange once the request's context has ended, or once nothing has moved for the
// stall limit.
int onProgress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<exchange*>(userp);
  if (x->req->ctx && isDone(x->req->ctx)) return 1;
  if (x->req->stallLimit > duration::zero()) {
    const auto now = std::chrono::steady_clock::now();
    if (down + up != x->moved) {
      x->moved = down + up;
      x->lastMove = now;
    } else if (now - x->lastMove >= x->req->stallLimit) {
      x->stalled = true;
      return 1;
    }
  }
  return 0;
}

// Runs the transfer on its multi handle until it ends, or until the request's context ends (which
// wakes the wait at once); the transfer's result.
CURLcode perform(const transfer& t, const httpRequest& req) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::unique_ptr<doneHook, void (*)(doneHook*)> wake(nullptr, nullptr);
  if (req.ctx) wake = onDone(req.ctx, [m = t.multi] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (req.ctx && isDone(req.ctx)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The wait ends early when the context ends; the stall limit is looked at once a second.
    if (curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  wake.reset();
  // A transfer left before its end closes its connection; a finished one leaves it to the cache.
  curl_multi_remove_handle(t.multi, t.easy);
  return rc;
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

// The request's header lines for libcurl: "" when they are all well-formed, else why not. Without
// withAuthorization, an Authorization header is left out.
std::string buildHeaders(const httpRequest& req, headerList& headers, bool withAuthorization = true) {
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name)) return "invalid header field name";
    if (!validHeaderValue(value)) return "invalid value for header field \"" + name + "\"";
    if (!withAuthorization && curl_strequal(name.c_str(), "Authorization")) continue;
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

// One request of an exchange: the first, or one that follows a redirect.
struct hop {
  std::string url;
  std::string method;
  bool withBody = true;           // false once a redirect has turned the request into a GET
  bool withAuthorization = true;  // false once a redirect has left the first host and its subdomains
};

// Sets the borrowed handle up for one request: address, limit, proxy, headers, method and body.
void setUpTransfer(CURL* h, const httpRequest& req, const hop& at, long long timeoutMs, const headerList& headers,
                   exchange& x, char* errorText) {
  curl_easy_setopt(h, CURLOPT_URL, at.url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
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

  // The proxy is always set explicitly, so libcurl never reads the environment itself; "" is a
  // direct connection. Each request of an exchange gets the proxy of its own URL. libcurl copies
  // the text.
  const std::string proxy = chooseProxy(at.url, environmentValue, systemProxyFor);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  applyProxyAuth(h, proxy);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const bool streamed = at.withBody && static_cast<bool>(req.bodyReader);
  const std::string& body = req.borrowedBody != nullptr ? *req.borrowedBody : req.body;
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (at.method == "GET" && !streamed && (!at.withBody || body.empty())) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if ((at.method == "DELETE" || at.method == "HEAD") && !streamed && (!at.withBody || body.empty())) {
    // Without a body, and so without the form type that libcurl gives a POST's.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, at.method.c_str());
    if (at.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (at.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, at.method.c_str());
    if (streamed) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRequestData);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onRequestSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    } else if (at.withBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
}

constexpr int maxRedirects = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host of a URL as libcurl reads it, in lower case, "" when it has none.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = toLowerAscii(part);
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

// Whether host is parent or one of its subdomains. An address is only ever itself.
bool sameHostOrSubdomain(const std::string& host, const std::string& parent) {
  if (host.empty() || parent.empty()) return false;
  if (host == parent) return true;
  const bool address = parent.find_first_not_of("0123456789.") == std::string::npos || parent.front() == '[';
  return !address && hasSuffix(host, "." + parent);
}

}  // namespace

std::string replyHeader(const result<httpResponse>& reply, std::string_view name) {
  for (const auto& [n, v] : reply.value.headers) {
    if (n.size() == name.size() && curl_strnequal(n.c_str(), std::string(name).c_str(), n.size())) return v;
  }
  return std::string();
}

result<httpResponse> httpSend(const httpRequest& req) {
  result<httpResponse> reply;
  const auto fail = [&](const std::string& why, errorKind kind = errorKind::other) {
    reply.value.status = 0;
    reply.value.body.clear();
    reply.value.cutOff = false;
    reply.err = makeError(kind, operationName(req.method) + " \"" + req.url + "\": " + why);
    return reply;
  };
  const auto ended = [&] {
    const error e = contextError(req.ctx);
    return e ? fail(e.text, e.kind) : fail("context ended");
  };

  // A URL without a scheme would be guessed at by libcurl; it is refused like any other scheme
  // than http and https.
  if (req.url.find("://") == std::string::npos) return fail("unsupported protocol scheme \"\"");

  curlClient& c = client();
  if (!c.ready) return fail("HTTP client unavailable: " + c.initFailure);

  headerList headers;
  if (std::string why = buildHeaders(req, headers); !why.empty()) return fail(why);
  headerList withoutAuthorization;
  if (std::string why = buildHeaders(req, withoutAuthorization, false); !why.empty()) return fail(why);

  long long timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
  // Never without a limit: with a stall limit and no time limit, the stall limit is the one.
  const bool stallOnly = req.timeout == duration::zero() && req.stallLimit > duration::zero();
  if (timeoutMs <= 0) timeoutMs = req.timeout.count() > 0 ? 1 : 30000;
  if (timeoutMs > LONG_MAX) timeoutMs = LONG_MAX;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

  if (req.ctx && isDone(req.ctx)) return ended();
  transfer t = borrowTransfer(c);
  if (t.easy == nullptr) return fail("cannot create a transfer");
  CURL* h = t.easy;
  struct giveBack {
    curlClient& c;
    transfer t;
    ~giveBack() { returnTransfer(c, t); }
  } release{c, t};

  const std::string firstHost = hostOf(req.url);
  hop at{req.url, req.method, true, true};
  for (int redirects = 0;; redirects++) {
    exchange x;
    x.req = &req;
    x.handle = h;
    x.lastMove = std::chrono::steady_clock::now();
    char errorText[CURL_ERROR_SIZE] = {0};
    // The time limit is the whole exchange's, redirects included.
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    setUpTransfer(h, req, at, stallOnly ? 0 : std::max<long long>(left, 1),
                  at.withAuthorization ? headers : withoutAuthorization, x, errorText);
    if (req.ctx || req.stallLimit > duration::zero()) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    }

    const CURLcode rc = perform(t, req);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (!(rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.stoppedReading && status > 0))) {
      if (x.readFailed) return fail("reading the request body failed");
      if (x.writerFailed) return fail("writing the reply body failed");
      if (req.ctx && isDone(req.ctx)) return ended();
      if (x.stalled) return fail("no progress for " + formatDuration(req.stallLimit), errorKind::timedOut);
      return fail(errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc)),
                  rc == CURLE_OPERATION_TIMEDOUT ? errorKind::timedOut : errorKind::other);
    }

    char* location = nullptr;
    if (isRedirect(status) && req.followRedirects) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {
      reply.value.status = status;
      reply.value.body = std::move(x.body);
      reply.value.cutOff = x.stoppedReading;
      reply.value.headers = std::move(x.headers);
      return reply;
    }

    // A redirect: the next request, if it may go.
    if (redirects == maxRedirects) return fail("Maximum (" + std::to_string(maxRedirects) + ") redirects followed");
    const std::string target = location;
    hop next = at;
    next.url = target;
    // 301, 302 and 303 turn a POST (a 303 anything) into a GET without a body; 307 and 308 repeat it.
    if ((status == 303 && at.method != "GET") || ((status == 301 || status == 302) && at.method == "POST")) {
      next.method = "GET";
      next.withBody = false;
    }
    const bool repeatsBody = next.withBody && (static_cast<bool>(req.bodyReader) ||
                                               !(req.borrowedBody != nullptr ? *req.borrowedBody : req.body).empty());
    const std::string scheme = toLowerAscii(target.substr(0, target.find(':')));
    if (scheme != "http" && scheme != "https") return fail("refused redirect to \"" + target + "\": not http or https");
    if (req.redirectCheck) {
      if (error e = req.redirectCheck(at.url, target, status, repeatsBody)) return fail("refused redirect: " + e.text);
    }
    if (next.withBody && req.bodyReader && !(req.bodyRewind && req.bodyRewind())) {
      return fail("redirect " + std::to_string(status) + " needs the request body again, which cannot be re-read");
    }
    next.withAuthorization = at.withAuthorization && sameHostOrSubdomain(hostOf(target), firstHost);
    at = std::move(next);
  }
}

}  // namespace fx
