// The one HTTP client of the process, on libcurl: 30 s per exchange as a whole, proxies from the
// standard environment variables (both cases, NO_PROXY; never for localhost or loopback), TLS verified
// against the system's trust store, at most 10 redirects (301/302/303 turn POST into GET, 307/308
// repeat it; the Authorization header goes along only to the same host or one of its subdomains;
// each one first put to the request's redirect check), gzip, no cookies. Safe for several threads at
// once; connections are shared and reused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

// Requests signed with AWS Signature Version 4 by libcurl: scope is "aws:amz:REGION:SERVICE". libcurl
// signs the host, the date it adds and every header of the request, and takes the payload hash from
// an x-amz-content-sha256 header, which the request must therefore carry (the body's SHA-256 in hex,
// or UNSIGNED-PAYLOAD). Headers go out exactly as given: none is added to or taken from the signed
// set, so a request with a body names its Content-Type.
struct awsSigning {
  std::string scope;
  std::string accessKey;
  std::string secretKey;
};

struct httpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // When set, the body is this string instead of `body`, left where it is; it must outlive the call.
  const std::string* borrowedBody = nullptr;
  // When set, the body is streamed from this reader instead of `body`: it fills buf with up to n
  // bytes and returns the count, 0 at the end, -1 on a failed read (the exchange then fails).
  std::function<long long(char* buf, size_t n)> bodyReader;
  int64_t bodyLength = -1;  // the content length of a streamed body
  // Starts a streamed body over from its first byte; returns false when it cannot. Needed when the
  // body must go out again (a 307/308 redirect, a retry on a fresh connection); without it such an
  // exchange fails instead.
  std::function<bool()> bodyRewind;
  // The reply body is read up to this many bytes; the rest is not read (and the exchange is not
  // counted as failed for it). 0: the body is closed unread.
  size_t maxReplyBytes = SIZE_MAX;
  // When set, the body of a 2xx reply goes to this writer piece by piece instead of into the reply's
  // body (maxReplyBytes does not apply to it); returning false ends the exchange, which then fails.
  std::function<bool(const char* data, size_t n)> replyWriter;
  duration timeout = std::chrono::seconds(30);
  // When positive, the exchange fails once no byte has gone out or come in for this long ("no
  // progress for 30s"), whatever is left of timeout; with a stall limit, a timeout of zero sets no
  // limit on the exchange as a whole.
  duration stallLimit{0};
  // When false, no redirect is followed: a redirect is the reply.
  bool followRedirects = true;
  // The reply's header fields are kept in the reply (those of the last response only).
  bool keepReplyHeaders = false;
  std::optional<awsSigning> sigv4;
  // When set, the exchange is abandoned as soon as the context ends; it then fails with the
  // context's error.
  context ctx;
  // Asked before each redirect is followed, with the URL it came from, its target, its status and
  // whether following it sends the body again (307/308 of a request with a body). An error refuses
  // it: the exchange then fails with "refused redirect: " and the error's text. Unset: every redirect
  // is followed.
  std::function<error(const std::string& from, const std::string& to, long status, bool repeatsBody)> redirectCheck;
};

struct httpResponse {
  long status = 0;      // 0 when no reply arrived
  std::string body;     // at most maxReplyBytes
  bool cutOff = false;  // the reply body went on past maxReplyBytes (the rest was not read)
  std::vector<std::pair<std::string, std::string>> headers;  // with keepReplyHeaders, in arrival order
};

// The value of the first reply header of that name (letter case not told apart), or "".
std::string replyHeader(const result<httpResponse>& reply, std::string_view name);

// Sends one exchange through the process-wide client. Initialises libcurl on first use. The error is
// a transport failure (no connection, TLS, time-out, too many redirects, bad URL), with what had
// arrived of the reply kept.
result<httpResponse> httpSend(const httpRequest& req);

// The proxy decision for a URL under an environment lookup, exposed for tests: the proxy URL to use,
// or "" for a direct connection.
std::string proxyForURL(const std::string& url, const std::function<std::string(const char*)>& getenv);

}  // namespace fx
