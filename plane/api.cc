// The one JSON request helper: every message to the control plane but the artifact upload passes here.
#include <string>

#include "plane/agent_metrics.h"
#include "plane/control_plane.h"
#include "platform/net/http.h"
#include "platform/text/text.h"

namespace fx {
namespace {

// Serves twice in api: as the reply limit when no decoder is given, and as the cut for the body
// text quoted in an error.
constexpr size_t errorBodyLimit = 2048;

}  // namespace

// Paths appended to the result begin with a slash, so trailing ones are removed here to avoid a
// double slash: "x//" becomes "x". An empty or all-slash input gives an empty string.
std::string baseURL(const std::string& apiURL) {
  size_t end = apiURL.size();
  while (end > 0 && apiURL[end - 1] == '/') end--;
  return apiURL.substr(0, end);
}

// Only buildId is escaped; rest is appended as it stands, so callers must pass it already encoded.
// Build "7" with "/logs" gives "/api/agents/jobs/7/logs".
std::string jobPath(const std::string& buildId, std::string_view rest) {
  std::string p = "/api/agents/jobs/";
  // A segment of dots alone would be read as a dot segment and dropped from the path.
  if (buildId == ".") {
    p += "%2E";
  } else if (buildId == "..") {
    p += "%2E%2E";
  } else {
    p += pathSegmentEscape(buildId);
  }
  p += rest;
  return p;
}

std::string artifactURL(const std::string& apiURL, const std::string& buildId, const std::string& name) {
  return baseURL(apiURL) + jobPath(buildId, "/artifacts?name=") + queryEscape(name);
}

// Each call counts exactly one result for its endpoint, whichever return it takes. A status of 400
// or more is an error even though the exchange itself worked, and its body never reaches
// decodeOut.
result<apiReply> api(const config& cfg, const std::string& token, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, const replyDecoder& decodeOut, const context& ctx) {
  httpRequest req;
  req.method = std::string(method);
  req.url = baseURL(cfg.apiURL) + std::string(path);
  // The request points into the caller's string, which must stay alive and unchanged until
  // httpSend returns.
  if (body) req.borrowedBody = &*body;  // sent from where it is, not copied
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("User-Agent", "ferrolux-agent/" + std::string(version));
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.maxReplyBytes = decodeOut ? replyBodyLimit : errorBodyLimit;
  req.redirectCheck = checkControlPlaneRedirect;
  req.ctx = ctx;
  req.timeout = cfg.waits.exchange;

  result<httpResponse> reply = httpSend(req);
  result<apiReply> r;
  // Copied before any check, so a caller can still tell statuses apart when err is set.
  r.value.status = reply.value.status;
  const std::string endpoint = endpointOf(path);
  if (reply.err) {
    r.err = reply.err;
    countRequest(endpoint, "failed");
    return r;
  }
  // With a decoder the body may be as long as replyBodyLimit, hence the second cut before it is
  // quoted.
  if (reply.value.status >= 400) {
    std::string_view text(reply.value.body);
    if (text.size() > errorBodyLimit) text = text.substr(0, errorBodyLimit);
    r.err = errorf("%s %s: %d %s", method, path, static_cast<long long>(reply.value.status), trimSpace(text));
    countRequest(endpoint, "http_error");
    return r;
  }
  // A 204 reply has no body to decode, so it counts as "ok" and the decoder is not run.
  if (decodeOut && reply.value.status != 204) {
    // A truncated body is refused before decoding; tooLarge lets the caller tell this from a reply
    // that failed to decode.
    if (reply.value.cutOff) {
      r.value.tooLarge = true;
      r.err = errorf("%s %s: reply of more than %d MiB refused", method, path,
                     static_cast<long long>(replyBodyLimit >> 20));
      countRequest(endpoint, "bad_reply");
      return r;
    }
    r.err = decodeOut(reply.value.body);
  }
  countRequest(endpoint, r.err ? "bad_reply" : "ok");
  return r;
}

}  // namespace fx
