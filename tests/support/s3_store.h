// The real S3 server of the tests (tests/s3/s3-fixture.sh, started by scripts/ci-s3.sh, which sets
// FERROLUX_TEST_S3_*), and a loopback relay in front of it that can cut a reply part-way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plane/records.h"

namespace fx::test {

// The server's settings, or nullopt (with why) when no server was started for the tests.
std::optional<storeSettings> testStore(std::string* why = nullptr);

// A name no other test run uses: for pipeline ids and keys in the shared bucket.
std::string uniqueName(const std::string& stem);

// Relays TCP connections from its own loopback port to the server's. With cutAfter set, once that
// many bytes of replies have been relayed in all, every connection is dropped and the port is
// closed: from then on the server looks gone.
struct cuttingRelay {
  int port = 0;
  int64_t cutAfter = -1;
  std::atomic<int64_t> relayed{0};
  std::atomic<bool> cut{false};

  ~cuttingRelay();
  cuttingRelay() = default;
  cuttingRelay(const cuttingRelay&) = delete;
  cuttingRelay& operator=(const cuttingRelay&) = delete;

  int listenFd = -1;
  std::string upstreamHost;
  int upstreamPort = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> pumps;
};

// Starts a relay to the endpoint's host and port; null on failure.
std::unique_ptr<cuttingRelay> startRelay(const std::string& endpoint, int64_t cutAfter);
// The endpoint URL that goes through the relay.
std::string relayEndpoint(const cuttingRelay& r);

}  // namespace fx::test
