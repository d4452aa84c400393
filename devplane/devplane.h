// The local control plane: a loopback HTTP server that speaks the agent's protocol, records every
// request and keeps per-build records (log chunks, complete messages, pipeline files, artifacts).
// Tests use it as a library; the ferrolux-devplane program runs it for demos.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fx {

using headerList = std::vector<std::pair<std::string, std::string>>;

struct recordedRequest {
  std::string method;
  std::string path;   // the raw request target before "?", not decoded
  std::string query;  // the raw text after "?", empty when there is none
  // Headers as the HTTP library hands them over: grouped by name (case-insensitive order),
  // repeated names in arrival order.
  headerList headers;
  // The body. Artifact uploads that the usual handler stored keep their bytes in the artifact
  // record instead; bodySize always holds the length received.
  std::string body;
  std::size_t bodySize = 0;
  std::chrono::steady_clock::time_point arrival;
  int replyStatus = 0;   // the status answered; 0 until the request has been handled
  bool handled = false;  // the reply has been decided and the per-build records updated
};

// First value of a header, names compared without regard to letter case.
std::optional<std::string> findHeader(const recordedRequest& req, std::string_view name);

struct devReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // used only with a non-empty body
  headerList headers;
  int delayMs = 0;  // wait this long before answering (cut short when the server stops)
  // Send the status line and headers announcing the whole body, then the first half of it (none
  // of an empty one), then drop the connection: the client sees a broken exchange.
  bool resetConnection = false;
  // Let the usual handler answer (and record) the request; delayMs and resetConnection of this
  // reply still apply. Simulates a reply lost after the request was handled.
  bool handleAsUsual = false;
};

// Answers a request its own way, or nullopt to leave it to the usual handlers. Runs on the
// server's worker threads, possibly several at once.
using devOverride = std::function<std::optional<devReply>(const recordedRequest&)>;

struct devPlaneOptions {
  std::string host = "127.0.0.1";                         // loopback only
  int port = 0;                                           // 0: an ephemeral port
  std::string registrationToken;                          // when set, register must present it or get 401
  std::string agentToken;                                 // handed out by register; empty: a random hex token
  bool requireAuth = true;                                // every message but register needs "Bearer <agentToken>"
  std::vector<nlohmann::json> jobs;                       // one per claim, then 204
  std::map<std::string, nlohmann::json> pipelineReplies;  // buildId -> "parsed"; else 204
  std::map<std::string, int> cancelAfterChunks;           // buildId -> n: cancel from the n-th chunk on
  std::map<std::string, std::string> cancelOnText;        // buildId -> text: cancel once a chunk held it
  std::string artifactDir;           // uploads go to <artifactDir>/<buildId>/<name>; empty: memory only
  std::ostream* logOut = nullptr;    // build log chunks, in seq order per build
  std::ostream* eventOut = nullptr;  // one line per job handed out, complete message, artifact
  bool quitAfterLastJob = false;     // read by the program: see waitLastJobComplete
};

struct storedArtifact {
  std::string name;        // as sent, query-decoded
  std::string storedName;  // the file name used on disk
  std::string path;        // the file written; empty when kept in memory
  std::size_t size = 0;
  std::string bytes;  // the content when there is no artifact directory
};

struct devPlane;
struct devPlaneDeleter {
  void operator()(devPlane* p) const;
};
using devPlaneHandle = std::unique_ptr<devPlane, devPlaneDeleter>;

// Starts listening and serving on a thread pool. Returns null (and the reason in *err) when the
// host is not a loopback address or the port cannot be bound.
devPlaneHandle startDevPlane(devPlaneOptions options, std::string* err = nullptr);
// Stops serving and waits for the workers; the handle's deleter does it too.
void stopDevPlane(devPlane& dp);

int port(const devPlane& dp);
std::string baseUrl(const devPlane& dp);  // "http://127.0.0.1:<port>"
std::string agentToken(const devPlane& dp);

void setOverride(devPlane& dp, devOverride fn);
void addJob(devPlane& dp, nlohmann::json job);

std::vector<recordedRequest> requests(const devPlane& dp);
// Waits until a handled request satisfies pred (also one handled before the call). pred runs
// under the devplane's lock: it must not call back into the devplane.
bool waitForRequest(devPlane& dp, const std::function<bool(const recordedRequest&)>& pred,
                    std::chrono::milliseconds timeout);
// True once no job is left to hand out and the last job handed out has a complete message.
bool waitLastJobComplete(devPlane& dp, std::chrono::milliseconds timeout);

// Per build, from the requests the usual handlers accepted:
std::string logText(const devPlane& dp, const std::string& buildId);  // first text per seq, seq order
std::vector<std::pair<std::int64_t, std::string>> logChunks(const devPlane& dp,
                                                            const std::string& buildId);  // arrival order
std::vector<nlohmann::json> completions(const devPlane& dp, const std::string& buildId);
std::vector<std::string> pipelineFiles(const devPlane& dp, const std::string& buildId);  // "yaml" texts
std::vector<storedArtifact> artifacts(const devPlane& dp, const std::string& buildId);

// Helpers shared with the program.
bool isLoopbackHost(std::string_view host);
std::string percentDecode(std::string_view s, bool plusIsSpace);
// A name that is safe as one file name inside a folder: no separators, never "." or "..".
std::string safeFileName(std::string_view name);
// Reads a jobs file: an array of jobs, or {"jobs":[...], "pipelineReplies":{...},
// "cancelAfterChunks":{...}}. Returns an error text, empty on success.
std::string loadJobsFile(const std::string& path, devPlaneOptions& opts);

}  // namespace fx
