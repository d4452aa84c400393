/*
 * Moves whole objects between an S3 store and callback-based bodies and writers. storeRequest
 * builds the signed request each exchange starts from, sendWithRetries or the loop in s3GetObject
 * sends it, and exchangeError turns the outcome into one error. s3PutObject picks among three
 * uploads: putWhole, putInParts for a known size, and putGrowing for a body still being written.
 * The last two share a partsUpload, which goes through startParts, sendPart in part order and
 * completeParts; a failure after the start leads to abortParts.
 */
#include "workspace/s3_client.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/net/http.h"
#include "platform/text/text.h"

namespace fx {

namespace {

constexpr size_t errorReplyLimit = 64 * 1024;
constexpr const char* objectType = "application/octet-stream";

// Plain ASCII ranges rather than isalnum, whose answer depends on the locale: the escaped form has
// to match the one that is signed.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// v with every byte but the unreserved ones (and '/' where keepSlash) percent-escaped, upper case.
std::string percentEscape(std::string_view v, bool keepSlash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is unsigned, so both halves index hex within 0 to 15: '+' is 0x2B and becomes %2B.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A query value, escaped the way the signature's canonical query string wants it.
std::string escapeQueryValue(std::string_view v) { return percentEscape(v, false); }

// The text of the first <tag>...</tag> in an XML reply, with the five predefined entities decoded;
// "" when there is none.
std::string xmlElement(std::string_view xml, std::string_view tag) {
  // Only a tag without attributes matches, and nested tags stay in the text.
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const size_t b = xml.find(open);
  if (b == std::string_view::npos) return std::string();
  const size_t from = b + open.size();
  const size_t e = xml.find(close, from);
  if (e == std::string_view::npos) return std::string();
  std::string_view raw = xml.substr(from, e - from);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, ch] : entities) {
      if (raw.substr(i, name.size()) == name) {
        out.push_back(ch);
        // Stops on the entity's last character, since the loop's own ++i steps past it. Decoded
        // text is not looked at again, so "&amp;lt;" gives "&lt;" and not "<".
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

// For element text only: quotes stay as they are, which a quoted attribute value could not take.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The key is escaped here, but query is appended as given, so callers escape its values first.
httpRequest storeRequest(const storeSettings& st, std::string method, const std::string& key, const std::string& query,
                         const s3Limits& lim) {
  httpRequest r;
  r.method = std::move(method);
  r.url = st.endpoint + "/" + st.bucket + "/" + s3EscapeKey(key);
  if (!query.empty()) r.url += "?" + query;
  r.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  if (!st.sessionToken.empty()) r.headers.emplace_back("x-amz-security-token", st.sessionToken);
  r.sigv4 = awsSigning{"aws:amz:" + st.region + ":s3", st.accessKey, st.secretKey};
  r.followRedirects = false;
  r.timeout = duration::zero();
  r.stallLimit = lim.stall;
  r.maxReplyBytes = errorReplyLimit;
  r.ctx = lim.ctx;
  return r;
}

// "status 403 SignatureDoesNotMatch: The request signature ..." for a reply that is no success.
std::string replyProblem(const result<httpResponse>& reply) {
  // Looks only at reply.value, so a transport error has to be ruled out first. A body without Code
  // and Message leaves just the status.
  std::string t = "status " + std::to_string(reply.value.status);
  const std::string code = xmlElement(reply.value.body, "Code"), message = xmlElement(reply.value.body, "Message");
  if (!code.empty()) t += " " + code;
  if (!message.empty()) t += ": " + message;
  return t;
}

// Other 4xx replies are final, as the same request would be refused again. Success gives false
// too, which is how sendWithRetries stops on it.
bool worthRetrying(const result<httpResponse>& reply) {
  return reply.err || reply.value.status >= 500 || reply.value.status == 429;
}

// Sends req up to lim.attempts times while the failure is one worth another try; rewind, when set,
// is called before every try after the first (false ends the tries).
result<httpResponse> sendWithRetries(const httpRequest& req, const s3Limits& lim,
                                     const std::function<bool()>& rewind = {}) {
  result<httpResponse> reply;
  for (int attempt = 1;; ++attempt) {
    reply = httpSend(req);
    if (!worthRetrying(reply) || attempt >= lim.attempts || isDone(lim.ctx)) return reply;
    // The wait grows by half a second per try: with 3 attempts, 0.5 s after the first, 1 s after
    // the second and none after the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(500) * attempt);
    // The body cannot be read again, so the failed try's reply stands as the result.
    if (rewind && !rewind()) return reply;
  }
}

// The exchange's failure as one error: transport, or a reply other than 2xx.
error exchangeError(std::string_view what, const std::string& key, const result<httpResponse>& reply) {
  if (reply.err) return errorf("%s %s: %v", what, key, reply.err);
  if (reply.value.status < 200 || reply.value.status >= 300) return errorf("%s %s: %s", what, key, replyProblem(reply));
  return noError();
}

// The reader for bytes [offset, offset + length) of body.
struct bodyRange {
  // Borrowed: the s3Body must outlive the range and any request that reads through it.
  const s3Body* body;
  int64_t offset = 0, length = 0, left = 0;

  // Must run before the first read and before each resend. It restores left as well as the
  // position; without that, a second try would send only what the first had left over.
  bool rewind() {
    left = length;
    return body->seek(offset);
  }
  long long read(char* buf, size_t n) {
    if (left == 0) return 0;
    // Keeps a part from running into the bytes of the next one: with left at 10 and n at 4096,
    // want is 10.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    const long long got = body->read(buf, want);
    if (got <= 0) return -1;  // the body ended early or failed
    left -= got;
    return got;
  }
};

// The callbacks hold a reference to range, so it must stay in place until the last send of req is
// over.
void attachBody(httpRequest& req, bodyRange& range) {
  req.headers.emplace_back("Content-Type", objectType);
  req.bodyReader = [&range](char* buf, size_t n) { return range.read(buf, n); };
  req.bodyRewind = [&range] { return range.rewind(); };
  req.bodyLength = range.length;
}

// body.size must be the real length, since it becomes the request's bodyLength. An empty body is a
// PUT of 0 bytes.
error putWhole(const storeSettings& st, const std::string& key, const s3Body& body, const s3Limits& lim) {
  bodyRange range{&body, 0, body.size, body.size};
  if (!range.rewind()) return errorf("PUT %s: cannot read the body from its start", key);
  httpRequest req = storeRequest(st, "PUT", key, "", lim);
  attachBody(req, range);
  result<httpResponse> reply = sendWithRetries(req, lim, [&range] { return range.rewind(); });
  return exchangeError("PUT", key, reply);
}

error abortUpload(const storeSettings& st, const std::string& key, const std::string& uploadId, const s3Limits& lim) {
  httpRequest req = storeRequest(st, "DELETE", key, "uploadId=" + escapeQueryValue(uploadId), lim);
  return exchangeError("abort upload of", key, sendWithRetries(req, lim));
}

// One multipart upload: started, its parts sent one by one, then completed, or aborted on failure.
struct partsUpload {
  // These three pointers are borrowed from the put function's parameters, so the struct must not
  // outlive that call.
  const storeSettings* st;
  const std::string* key;
  const s3Limits* lim;
  std::string uploadId;
  // Begins with the opening CompleteMultipartUpload tag, gains one Part element per stored part,
  // and is closed in completeParts.
  std::string done;  // the completion's body so far
  int parts = 0;     // sent
};

error startParts(partsUpload& up) {
  httpRequest start = storeRequest(*up.st, "POST", *up.key, "uploads=", *up.lim);
  start.headers.emplace_back("Content-Type", objectType);
  result<httpResponse> started = sendWithRetries(start, *up.lim);
  if (error err = exchangeError("start upload of", *up.key, started)) return err;
  up.uploadId = xmlElement(started.value.body, "UploadId");
  // Without an id no abort could name the upload, so callers return this error without calling
  // abortParts.
  if (up.uploadId.empty()) return errorf("start upload of %s: no UploadId in the reply", *up.key);
  return noError();
}

// Sends bytes [offset, offset + length) of body as the next part.
error sendPart(partsUpload& up, const s3Body& body, int64_t offset, int64_t length) {
  // Numbers start at 1. A failed part ends the upload, so the list in done has no gaps.
  const int part = ++up.parts;
  // Only putGrowing can run into this: putInParts sizes its parts to fit within maxParts.
  if (part > std::max(1, up.lim->maxParts))
    return errorf("upload of %s: more than %d parts", *up.key, up.lim->maxParts);
  bodyRange range{&body, offset, length, 0};
  if (!range.rewind()) return errorf("upload of %s: cannot read part %d", *up.key, part);
  httpRequest req = storeRequest(*up.st, "PUT", *up.key,
                                 "partNumber=" + std::to_string(part) + "&uploadId=" + escapeQueryValue(up.uploadId),
                                 *up.lim);
  attachBody(req, range);
  // The ETag arrives as a reply header, and the completion must quote it for each part.
  req.keepReplyHeaders = true;
  result<httpResponse> reply = sendWithRetries(req, *up.lim, [&range] { return range.rewind(); });
  if (error err = exchangeError("upload part " + std::to_string(part) + " of", *up.key, reply)) return err;
  const std::string etag = replyHeader(reply, "ETag");
  if (etag.empty()) return errorf("upload part %d of %s: no ETag in the reply", part, *up.key);
  up.done += "<Part><PartNumber>" + std::to_string(part) + "</PartNumber><ETag>" + xmlEscape(etag) + "</ETag></Part>";
  return noError();
}

error completeParts(partsUpload& up) {
  httpRequest finish = storeRequest(*up.st, "POST", *up.key, "uploadId=" + escapeQueryValue(up.uploadId), *up.lim);
  finish.headers.emplace_back("Content-Type", "application/xml");
  finish.body = up.done + "</CompleteMultipartUpload>";
  // The body is a string held in the request, so a retry needs no rewind.
  result<httpResponse> finished = sendWithRetries(finish, *up.lim);
  if (error err = exchangeError("complete upload of", *up.key, finished)) return err;
  // A completion can fail after its 200 status: the error is then the body.
  if (finished.value.body.find("<Error>") != std::string::npos)
    return errorf("complete upload of %s: %s", *up.key, replyProblem(finished));
  return noError();
}

// The error, after the upload it ended is aborted.
error abortParts(const partsUpload& up, error err) {
  // The abort's own result is dropped so that the caller sees the error that ended the upload.
  ignoreError(abortUpload(*up.st, *up.key, up.uploadId, *up.lim));
  return err;
}

// Also the size up to which s3PutObject uses one PUT: with partSize set to 1 MiB, a body of 4 MiB
// still goes whole.
int64_t smallestPart(const s3Limits& lim) { return std::max<int64_t>(lim.partSize, 5 << 20); }

error putInParts(const storeSettings& st, const std::string& key, const s3Body& body, const s3Limits& lim) {
  int64_t partSize = smallestPart(lim);
  const int maxParts = std::max(1, lim.maxParts);
  // Both divisions round up. 20,000,000,000 bytes in 16 MiB parts would need 1193 of them; with
  // maxParts at 1000, the size becomes 20,000,000 and the count exactly 1000.
  if ((body.size + partSize - 1) / partSize > maxParts) partSize = (body.size + maxParts - 1) / maxParts;
  partsUpload up{&st, &key, &lim, {}, "<CompleteMultipartUpload>", 0};
  if (error err = startParts(up)) return err;
  for (int64_t offset = 0; offset < body.size; offset += partSize) {
    if (error err = sendPart(up, body, offset, std::min(partSize, body.size - offset))) return abortParts(up, err);
  }
  if (error err = completeParts(up)) return abortParts(up, err);
  return noError();
}

// The size of part n (from 1) of a body whose size is not known yet: lim.partSize, doubled after
// every tenth of maxParts, up to the 5 GiB that a part may hold; with the defaults, over 1 TB in all.
int64_t growingPartSize(const s3Limits& lim, int part) {
  constexpr int64_t largestPart = int64_t{5} << 30;
  // The outer max keeps the divisor below from being 0 when maxParts is under 10. With the
  // defaults step is 100: parts 1 to 100 take 16 MiB, 101 to 200 take 32 MiB, and part 901 would
  // reach 8 GiB but is cut to 5 GiB.
  const int step = std::max(1, std::max(1, lim.maxParts) / 10);
  int64_t size = smallestPart(lim);
  for (int k = (part - 1) / step; k > 0 && size < largestPart; --k) size *= 2;
  return std::min(size, largestPart);
}

error putGrowing(const storeSettings& st, const std::string& key, const s3Body& body, const s3Limits& lim) {
  const auto unfinished = [&] { return errorf("upload of %s: the body was not written whole", key); };
  const int64_t first = growingPartSize(lim, 1);
  // Asks for one byte more than a part: a count of at most first then proves that the body has
  // ended, even when it is exactly one part long.
  int64_t have = body.ready(first + 1);
  if (have < 0) return unfinished();
  if (have <= first) {
    s3Body whole = body;
    // The size is known now, and putWhole goes by it without calling ready.
    whole.size = have;
    return putWhole(st, key, whole, lim);
  }
  partsUpload up{&st, &key, &lim, {}, "<CompleteMultipartUpload>", 0};
  if (error err = startParts(up)) return err;
  int64_t offset = 0;
  for (;;) {
    const int64_t part = growingPartSize(lim, up.parts + 1);
    // Waits for the bytes before the part's request is sent, so a slow writer does not look like a
    // stalled transfer.
    have = body.ready(offset + part);
    if (have < 0) return abortParts(up, unfinished());
    if (have == offset) break;  // the body ended with the last part sent
    // have may lie beyond this part when the writer is ahead.
    const int64_t length = std::min(part, have - offset);
    if (error err = sendPart(up, body, offset, length)) return abortParts(up, err);
    offset += length;
    if (length < part) break;  // the body has ended
  }
  if (error err = completeParts(up)) return abortParts(up, err);
  return noError();
}

}  // namespace

std::string s3EscapeKey(std::string_view key) { return percentEscape(key, true); }

result<s3Download> s3GetObject(const storeSettings& st, const std::string& key,
                               const std::function<bool(const char*, size_t)>& writer, const s3Limits& lim) {
  result<s3Download> r;
  httpRequest req = storeRequest(st, "GET", key, "", lim);
  // Bytes count only once the writer has taken them; the retry test below relies on that count.
  req.replyWriter = [&](const char* data, size_t n) {
    if (!writer(data, n)) return false;
    r.value.bytes += static_cast<int64_t>(n);
    return true;
  };
  result<httpResponse> reply;
  for (int attempt = 1;; ++attempt) {
    reply = httpSend(req);
    // Once the writer has had bytes, the transfer cannot start over.
    if (r.value.bytes > 0 || !worthRetrying(reply) || attempt >= lim.attempts || isDone(lim.ctx)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500) * attempt);
  }
  // Must come before exchangeError, which would report the 404 as a failure.
  if (!reply.err && reply.value.status == 404) return r;
  r.err = exchangeError("GET", key, reply);
  r.value.found = !r.err;
  return r;
}

error s3PutObject(const storeSettings& st, const std::string& key, const s3Body& body, const s3Limits& lim) {
  // Tested before size, which says nothing while the body is still being written.
  if (body.ready) return putGrowing(st, key, body, lim);
  if (body.size <= smallestPart(lim)) return putWhole(st, key, body, lim);
  return putInParts(st, key, body, lim);
}

error s3DeleteObject(const storeSettings& st, const std::string& key, const s3Limits& lim) {
  httpRequest req = storeRequest(st, "DELETE", key, "", lim);
  result<httpResponse> reply = sendWithRetries(req, lim);
  // The object is gone either way, also when an earlier try removed it but its reply was lost.
  if (!reply.err && reply.value.status == 404) return noError();
  return exchangeError("DELETE", key, reply);
}

}  // namespace fx
