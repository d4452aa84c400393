// The control-plane protocol: the URL policy, the JSON request helper, the wire records and the
// message bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "platform/error.h"

namespace fx {

inline constexpr std::string_view version = "0.1.0";

struct step {
  std::string name;
  std::string run;
};

struct deployTarget {
  std::string type;
  std::string host;
  std::string user;
  int64_t port = 0;
  std::string remoteDir;
  std::string pm2App;
  std::string command;
};

struct finding {
  std::string file;
  std::string rule;
  int64_t line = 0;
};

struct job {
  std::string buildId;
  int64_t buildNumber = 0;
  std::string pipelineId;
  std::string pipelineName;
  std::string repoUrl;
  std::string branch;
  std::string commitSha;
  std::string image;
  std::vector<step> steps;
  std::vector<std::string> cachePaths;
  std::vector<std::string> artifactPaths;
  std::optional<::fx::deployTarget> deployTarget;
  bool useRepoYaml = false;
  bool secretGate = false;
  std::map<std::string, std::string> secrets;
};

// The value of the job's secret name, or "" when the job has none of that name.
inline std::string secretOf(const job& j, const std::string& name) {
  auto it = j.secrets.find(name);
  return it == j.secrets.end() ? std::string() : it->second;
}

// The pipeline as the control plane read it from a repository's pipeline file.
struct parsedPipeline {
  std::string image;
  std::vector<step> steps;
  std::vector<std::string> cachePaths;
  std::vector<std::string> artifactPaths;
  bool secretGate = false;
};

error validateAPIURL(const std::string& raw);

// Whether an identifier from the control plane (a buildId, a pipelineId) is safe to use as one path
// element and one URL segment: 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", and neither
// "." nor "..".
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
