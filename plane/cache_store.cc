/*
 * Checks the settings of the shared build cache's store and fills in its credentials.
 * resolveCacheStore validates endpoint, bucket and region first, then takes the keys either from
 * the credentials file, through parseStoreCredentials, or from the environment. Both write into
 * the caller's storeSettings as they go, so an error can leave it partly changed.
 */
#include "plane/cache_store.h"

#include <string>

#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace fx {

error parseStoreCredentials(std::string_view text, storeSettings& st) {
  bool inDefault = true;  // lines before any section count as the default profile's
  for (std::string_view line : split(text, '\n')) {
    line = trimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // A lone "[" fails this test as well, so the line has at least two characters when its
      // brackets are stripped below.
      if (line.back() != ']') return makeError("malformed section line");
      inDefault = trimSpace(line.substr(1, line.size() - 2)) == "default";
      continue;
    }
    if (!inDefault) continue;
    // Split at the first "=" only, so a value may contain more of them: "aws_session_token = ab=c"
    // stores "ab=c". When a key repeats, the last line wins; unknown keys are ignored.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return makeError("a line without \"=\"");
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string value(trimSpace(line.substr(eq + 1)));
    if (key == "aws_access_key_id")
      st.accessKey = value;
    else if (key == "aws_secret_access_key")
      st.secretKey = value;
    else if (key == "aws_session_token")
      st.sessionToken = value;
  }
  return noError();
}

// The value is true only when the credentials were looked up in the environment, and it is set
// even if that lookup then fails. An empty endpoint returns false without an error and leaves the
// other settings unchecked.
result<bool> resolveCacheStore(storeSettings& st, const envLookup& envFn) {
  result<bool> r;
  if (st.endpoint.empty()) return r;
  if (auto err = validateStoreURL(st.endpoint)) {
    r.err = errorf("-cache-s3-endpoint: %v", err);
    return r;
  }
  while (!st.endpoint.empty() && st.endpoint.back() == '/') st.endpoint.pop_back();
  if (st.bucket.empty()) {
    r.err = makeError("-cache-s3-bucket must be set with -cache-s3-endpoint");
    return r;
  }
  // These characters would end or split a path segment if the name were placed in a URL.
  if (st.bucket.find_first_of("/?#% ") != std::string::npos) {
    r.err = errorf("-cache-s3-bucket %q is not a bucket name", st.bucket);
    return r;
  }
  if (st.region.empty()) {
    r.err = makeError("-cache-s3-region must not be empty");
    return r;
  }
  // A named file takes precedence: the environment is not consulted, even when the file lacks a
  // key.
  if (!st.credentialsFile.empty()) {
    std::string text;
    error err = readFile(st.credentialsFile, text);
    if (!err) err = parseStoreCredentials(text, st);
    if (err) {
      r.err = errorf("-cache-s3-credentials-file %q: %v", st.credentialsFile, err);
      return r;
    }
    if (st.accessKey.empty() || st.secretKey.empty()) {
      r.err = errorf("-cache-s3-credentials-file %q: no aws_access_key_id and aws_secret_access_key in [default]",
                     st.credentialsFile);
    }
    return r;
  }
  // Overwrites whatever the settings held. Only the first two are required; the session token may
  // stay empty.
  st.accessKey = envFn("AWS_ACCESS_KEY_ID", "");
  st.secretKey = envFn("AWS_SECRET_ACCESS_KEY", "");
  st.sessionToken = envFn("AWS_SESSION_TOKEN", "");
  r.value = true;  // from the environment
  if (st.accessKey.empty() || st.secretKey.empty()) {
    r.err = makeError(
        "the shared build cache needs credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
        "-cache-s3-credentials-file");
  }
  return r;
}

}  // namespace fx
