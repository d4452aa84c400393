// Inner state of the local control plane, shared by its source files only.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "devplane/devplane.h"

namespace fx {

struct buildRecord {
  std::vector<std::pair<std::int64_t, std::string>> chunks;  // accepted, arrival order
  std::map<std::int64_t, std::string> bySeq;                 // first text of each seq
  std::vector<nlohmann::json> completes;
  std::vector<std::string> yamls;
  std::vector<storedArtifact> artifacts;
  std::set<std::string> storedNames;
  // Printing in seq order: chunks wait here until the ones before them have been printed.
  std::map<std::int64_t, std::string> waiting;
  std::int64_t nextToPrint = 0;
};

// The reply a usual handler decided on.
struct handlerReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

struct devPlane {
  devPlaneOptions opts;
  std::string token;
  httplib::Server server;
  std::thread listener;
  int boundPort = 0;

  mutable std::mutex mu;
  std::condition_variable changed;  // a request was handled, or the server stops
  bool stopping = false;
  std::deque<nlohmann::json> pendingJobs;
  std::string lastHandedOut;  // buildId of the last job handed out
  bool sawHeartbeat = false;  // the first heartbeat is an event
  bool handedOutAny = false;
  std::vector<recordedRequest> log;
  std::map<std::string, buildRecord> builds;
  devOverride override;
};

// The usual handling of one request, already authorised; takes dp.mu itself where needed.
handlerReply handleMessage(devPlane& dp, recordedRequest& req);

std::string randomHexToken();
std::string jsonError(std::string_view text);

}  // namespace fx
