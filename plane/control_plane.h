// The control-plane client: the URL policy, the JSON request helper, the message bodies and the
// reply decoders. The wire records themselves are in plane/records.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plane/records.h"
#include "platform/runtime/context.h"
#include "platform/text/error.h"

namespace fx {

// The build's version: the project version of CMakeLists.txt.
inline constexpr std::string_view version = FERROLUX_VERSION;

error validateAPIURL(const std::string& raw);
// The same policy for another service's base URL (the shared build cache's endpoint), which must
// also have a host and carry no user name or password, query or fragment.
error validateStoreURL(const std::string& raw);
// Whether a control-plane request may follow a redirect from one URL to another: the target passes
// validateAPIURL, https never leads to http, and a redirect that sends the body again (307/308)
// stays with the same scheme, host and port. For httpRequest's redirectCheck.
error checkControlPlaneRedirect(const std::string& from, const std::string& to, long status, bool repeatsBody);

// Whether an identifier from the control plane (a buildId, a pipelineId) is safe to use as one path
// element and one URL segment: 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", and neither
// "." nor "..".
inline constexpr size_t maxIdentifierLength = 128;
bool isSafeIdentifier(std::string_view id);

// Limits on a reply that is decoded (claim, register, logs, pipeline file): read up to
// replyBodyLimit bytes, a longer one refused unread beyond that; and at most replyValueLimit JSON
// values in it. A claim of 100,000 steps of 80-byte scripts is 11 MB and 300,001 values; the limits
// keep a reply of millions of empty steps from taking gigabytes to decode.
inline constexpr size_t replyBodyLimit = size_t(16) << 20;
inline constexpr size_t replyValueLimit = 500000;

struct apiReply {
  long status = 0;
  bool tooLarge = false;  // the error says that the reply was refused for its size
};
using replyDecoder = std::function<error(std::string_view body)>;
// Sends one JSON message: body is the encoded JSON (absent: no body); decodeOut, when given, decodes
// the reply of a status below 400 other than 204. The exchange fails once it has taken cfg.waits.exchange
// (30 s); when ctx is given, it is given up as soon as ctx ends (status 0 and the context's error).
result<apiReply> api(const config& cfg, const std::string& token, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, const replyDecoder& decodeOut,
                     const context& ctx = nullptr);

// apiURL with every trailing "/" removed.
std::string baseURL(const std::string& apiURL);
// "/api/agents/jobs/" + the buildId as one escaped path segment + rest ("/logs", "/complete", ...).
std::string jobPath(const std::string& buildId, std::string_view rest);
// The artifact upload URL for a file's base name.
std::string artifactURL(const std::string& apiURL, const std::string& buildId, const std::string& name);

// Message bodies, byte-exact.
std::string registerBody(const std::vector<std::string>& labels, const std::string& name, std::string_view os,
                         const std::string& registrationToken);
std::string heartbeatBody();
std::string claimBody();
// The logs body appended to out, which keeps its storage from one chunk to the next.
void appendLogsBody(std::string& out, int64_t seq, std::string_view text);
std::string pipelineFileBody(std::string_view yaml);
std::string completeBody(const std::string& commitSha, const std::string& errorText,
                         const std::vector<finding>& findings, const std::string& status);

// Reply decoders.
error decodeJob(std::string_view body, job& out);
error decodeRegisterReply(std::string_view body, std::string& token);
error decodeLogsReply(std::string_view body, bool& cancel);
error decodePipelineReply(std::string_view body, parsedPipeline& out);

}  // namespace fx
