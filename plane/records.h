// The plain records that every layer passes around: the settings, the job with its steps and
// deployment target, the secret-scan finding and the pipeline the control plane read from a
// repository's pipeline file. No functions and nothing beyond the standard library, so a subsystem
// that only names a record includes neither the HTTP client nor the message catalogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fx {

// The shared tier of the build cache on S3-compatible object storage; off while endpoint is empty.
// Objects are addressed path-style: endpoint/bucket/key. The credentials are filled in at start-up
// from the environment or the credentials file, and are masked in every build log.
struct storeSettings {
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string prefix;
  std::string credentialsFile;
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
};

// The agent's fixed waits on the control plane: the pauses of its loops and retries, and the time
// limit of one exchange. No option changes them; a test shortens them all at once (see
// FERROLUX_TEST_WAIT_DIVISOR in plane/settings.cc) to watch the schedules in a fraction of the time.
struct planeWaits {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);     // from one heartbeat to the next
  std::chrono::nanoseconds idleClaim = std::chrono::seconds(3);      // after a claim that found no job
  std::chrono::nanoseconds failedClaim = std::chrono::seconds(10);   // after a claim that failed
  std::chrono::nanoseconds logRetry = std::chrono::seconds(1);       // before a log chunk's next attempt
  std::chrono::nanoseconds completeRetry = std::chrono::seconds(2);  // times n, after failed attempt n
  std::chrono::nanoseconds exchange = std::chrono::seconds(30);      // the time limit of one exchange
  // From one post of the buffered log to the next. Not shortened with the others: how a log is cut
  // into chunks follows it.
  std::chrono::nanoseconds logTick = std::chrono::seconds(1);
};

// The settings, built once at start-up from options and environment variables.
struct config {
  std::string apiURL;
  std::string name;
  std::string labels;
  std::string regToken;
  std::string stateDir;
  std::string executor;
  std::chrono::nanoseconds stepTimeout{0};
  std::string memory;
  std::string cpus;
  // A file whose content is the registration token, read when a registration needs one.
  std::string regTokenFile;
  // host:port for /metrics and /healthz; empty: not served.
  std::string listenMetrics;
  // Run at most one job, then exit.
  bool once = false;
  storeSettings cacheStore;
  planeWaits waits;
};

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

// The pipeline as the control plane read it from a repository's pipeline file.
struct parsedPipeline {
  std::string image;
  std::vector<step> steps;
  std::vector<std::string> cachePaths;
  std::vector<std::string> artifactPaths;
  bool secretGate = false;
};

}  // namespace fx
