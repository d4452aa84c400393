// A client of the S3 protocol for the shared build cache, over the agent's one HTTP client (its TLS
// and proxy rules): whole-object GET into a writer, PUT of one object from a seekable body, and
// multipart upload for large ones and for a body still being written. Requests are addressed
// path-style (endpoint/bucket/key) and signed with AWS Signature Version 4 by libcurl; payloads are
// sent unsigned (UNSIGNED-PAYLOAD), so a body is read once per attempt. No redirect is followed: a
// signature holds for one host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "plane/records.h"
#include "platform/runtime/context.h"
#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

struct s3Limits {
  // A transfer fails once nothing has moved for this long; there is no limit on it as a whole.
  duration stall = std::chrono::seconds(60);
  // Objects up to this size go in one PUT; larger ones as parts of this size (more when the object
  // would need more than maxParts of them; at least 5 MiB, the store's least).
  int64_t partSize = 16 << 20;
  int maxParts = 1000;
  int attempts = 3;  // per request, for failed exchanges, 5xx replies and 429
  // When set, the exchange under way is given up as soon as it ends, and no other one starts.
  context ctx;
};

// The key escaped for the request path: unreserved characters and '/' stay, every other byte is
// %XX with upper-case hex digits (the form in which the signature reads it).
std::string s3EscapeKey(std::string_view key);

struct s3Download {
  bool found = false;  // false with no error: there is no such object
  int64_t bytes = 0;   // handed to the writer, also when the transfer failed
};
// Streams the object's body to writer (false from it ends the transfer with an error). A writer
// that has been handed bytes when the transfer fails is not told so beyond the error returned.
result<s3Download> s3GetObject(const storeSettings& st, const std::string& key,
                               const std::function<bool(const char*, size_t)>& writer, const s3Limits& lim = {});

// A body that can be read from any offset: seek positions it, read fills buf with up to n bytes
// (0 at the end, -1 on failure). A body still being written while it is sent has ready instead of
// its size: ready(n) waits until its first n bytes can be read or it has ended, and returns how many
// can be read then (fewer than n only once it has ended; -1 once it cannot end whole).
struct s3Body {
  int64_t size = 0;
  std::function<bool(int64_t offset)> seek;
  std::function<long long(char* buf, size_t n)> read;
  std::function<int64_t(int64_t n)> ready;
};
// Stores the body as the object key, whole or not at all: the store puts one request's object (or
// a completed multipart upload) in place at once, so two uploads of one key at the same time leave
// one of them. A failed multipart upload is aborted. A body still being written goes in one PUT
// when it ends within one part, else its parts go as they fill, in sizes that grow with their
// count (s3Limits::partSize for the first tenth of maxParts, then twice that, ...).
error s3PutObject(const storeSettings& st, const std::string& key, const s3Body& body, const s3Limits& lim = {});

// Removes the object (no error when there is none).
error s3DeleteObject(const storeSettings& st, const std::string& key, const s3Limits& lim = {});

}  // namespace fx
