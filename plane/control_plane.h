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
#include "platform/error.h"

namespace fx {

inline constexpr std::string_view version = "0.1.0";

error validateAPIURL(const std::string& raw);
// The same policy for another service's base URL (the shared build cache's endpoint), which must
// also have a host and carry no user name or password, query or fragment.
error validateStoreURL(const std::string& raw);

// Whether an identifier from the control plane (a buildId, a pipelineId) is safe to use as one path
// element and one URL segment: 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", and neither
// "." nor "..".
inline constexpr size_t maxIdentifierLength = 128;
bool isSafeIdentifier(std::string_view id);

struct apiResult {
  long status = 0;
  error err;
};
using replyDecoder = std::function<error(std::string_view body)>;
// Sends one JSON message: body is the encoded JSON (absent: no body); decodeOut, when given, decodes
// the reply of a status below 400 other than 204.
apiResult api(const config& cfg, const std::string& token, std::string_view method, std::string_view path,
              const std::optional<std::string>& body, const replyDecoder& decodeOut);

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
std::string logsBody(int64_t seq, std::string_view text);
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
