// A loopback control plane for stage tests: records every POST, answers log chunks itself and every
// other message as the test says, and gives back the build log the stage wrote.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logstream/log_stream.h"
#include "plane/records.h"

namespace fx::test {

struct recordedRequest {
  std::string path;                                // without the query
  std::string target;                              // path and query as sent
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t bodySize = 0;

  // The value of a header (case-insensitive name), or "" with has=false.
  std::string header(const std::string& name, bool* has = nullptr) const;
};

struct cannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  cannedReply() = default;
  cannedReply(int st, std::string b, std::string ct = "application/json",
              std::vector<std::pair<std::string, std::string>> h = {})
      : status(st), body(std::move(b)), contentType(std::move(ct)), headers(std::move(h)) {}
};

struct recordingPlane {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  // Bodies larger than this are counted but not kept.
  size_t keepBodyBytes = 1 << 20;

  std::mutex mu;
  std::vector<recordedRequest> requests;  // every request but the log chunks
  std::map<int64_t, std::string> chunks;  // log chunks by seq
  std::function<cannedReply(const recordedRequest&)> answer;

  recordingPlane();
  ~recordingPlane();
  recordingPlane(const recordingPlane&) = delete;
  recordingPlane& operator=(const recordingPlane&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  config cfg(const std::string& stateDir = {}) const;
  std::vector<recordedRequest> snapshot();
  // The build log: the chunks posted so far in seq order.
  std::string logText();
};

// A log stream for the job that posts to the plane; closeAndRead closes it and returns the build log.
std::unique_ptr<logStream> streamFor(recordingPlane& plane, const job& j);
std::string closeAndRead(recordingPlane& plane, logStream& ls);

// Writes a file below root (parents created) with the given content.
void putFile(const std::string& path, const std::string& content);
// Reads a whole file, or "<missing>" when it cannot be read.
std::string getFile(const std::string& path);

}  // namespace fx::test
