// The shared build cache's settings at start-up: off without an endpoint; the endpoint's policy; the
// credentials from the file or the AWS variables; no credential in an error text.
#include "plane/cache_store.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

envLookup lookup(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k, const std::string& def) {
    auto it = vars.find(k);
    return it == vars.end() || it->second.empty() ? def : it->second;
  };
}

storeSettings withEndpoint(std::string endpoint) {
  storeSettings st;
  st.endpoint = std::move(endpoint);
  st.bucket = "cache";
  st.region = "us-east-1";
  return st;
}

TEST(CacheStoreSettingsTest, OffWithoutAnEndpointAndNothingIsRead) {
  storeSettings st;
  result<bool> s = resolveCacheStore(st, lookup({{"AWS_ACCESS_KEY_ID", "AKIA1"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
  EXPECT_OK(s.err);
  EXPECT_FALSE(s.value);
  EXPECT_TRUE(st.accessKey.empty());
}

TEST(CacheStoreSettingsTest, EndpointsAndBuckets) {
  const struct {
    const char* endpoint;
    const char* bucket;
    const char* error;  // "" when accepted
  } rows[] = {
      {"https://s3.eu-central-1.amazonaws.com", "cache", ""},
      {"https://storage.example.lan:9000/", "cache", ""},
      {"http://127.0.0.1:9000", "cache", ""},
      {"http://[::1]:9000", "cache", ""},
      {"http://storage.example.lan:9000", "cache", "refusing insecure URL"},
      {"ftp://storage.example.lan", "cache", "refusing insecure URL"},
      {"https://key:secret@storage.example.lan", "cache", "holds a user name or password"},
      {"https://storage.example.lan/?x=1", "cache", "has a query or fragment"},
      {"https://", "cache", "has no host"},
      {"https://storage.example.lan", "", "-cache-s3-bucket must be set"},
      {"https://storage.example.lan", "a/b", "is not a bucket name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    storeSettings st = withEndpoint(row.endpoint);
    st.bucket = row.bucket;
    result<bool> s = resolveCacheStore(st,
                                       lookup({{"AWS_ACCESS_KEY_ID", "AKIA1"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}}));
    if (std::string(row.error).empty()) {
      EXPECT_OK(s.err);
      EXPECT_NE(st.endpoint.back(), '/');
    } else {
      ASSERT_TRUE(s.err);
      EXPECT_NE(test::textOf(s.err).find(row.error), std::string::npos) << test::textOf(s.err);
      EXPECT_EQ(test::textOf(s.err).find("secret@"), std::string::npos) << test::textOf(s.err);
    }
  }
}

TEST(CacheStoreSettingsTest, CredentialsFromTheEnvironment) {
  storeSettings st = withEndpoint("https://s3.example");
  result<bool> s = resolveCacheStore(
      st, lookup({{"AWS_ACCESS_KEY_ID", "AKIA1"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}, {"AWS_SESSION_TOKEN", "tok"}}));
  EXPECT_OK(s.err);
  EXPECT_TRUE(s.value);
  EXPECT_EQ(st.accessKey, "AKIA1");
  EXPECT_EQ(st.secretKey, "s3cr3t");
  EXPECT_EQ(st.sessionToken, "tok");

  storeSettings none = withEndpoint("https://s3.example");
  result<bool> missing = resolveCacheStore(none, lookup({{"AWS_ACCESS_KEY_ID", "AKIA1"}}));
  ASSERT_TRUE(missing.err);
  EXPECT_NE(test::textOf(missing.err).find("needs credentials"), std::string::npos) << test::textOf(missing.err);
}

TEST(CacheStoreSettingsTest, CredentialsFromAFileWinOverTheEnvironment) {
  test::tempDir dir;
  const std::string file = dir.str() + "/credentials";
  std::ofstream(file) << "# shared\n[other]\naws_access_key_id = WRONG\n\n[default]\n"
                         "aws_access_key_id = AKIAFILE\naws_secret_access_key=file-secret\n"
                         "aws_session_token = file-token\n[later]\naws_secret_access_key = WRONG\n";
  storeSettings st = withEndpoint("https://s3.example");
  st.credentialsFile = file;
  result<bool> s = resolveCacheStore(st, lookup({{"AWS_ACCESS_KEY_ID", "AKIAENV"}, {"AWS_SECRET_ACCESS_KEY", "env"}}));
  EXPECT_OK(s.err);
  EXPECT_FALSE(s.value);
  EXPECT_EQ(st.accessKey, "AKIAFILE");
  EXPECT_EQ(st.secretKey, "file-secret");
  EXPECT_EQ(st.sessionToken, "file-token");

  const struct {
    const char* text;
    const char* error;
  } bad[] = {{"[default]\naws_access_key_id = AKIA\n", "no aws_access_key_id and aws_secret_access_key"},
             {"[default\naws_secret_access_key = hidden-value\n", "malformed section line"},
             {"aws_secret_access_key hidden-value\n", "a line without"}};
  for (const auto& row : bad) {
    std::ofstream(file, std::ios::trunc) << row.text;
    storeSettings b = withEndpoint("https://s3.example");
    b.credentialsFile = file;
    result<bool> r = resolveCacheStore(b, lookup({}));
    ASSERT_TRUE(r.err) << row.text;
    EXPECT_NE(test::textOf(r.err).find(row.error), std::string::npos) << test::textOf(r.err);
    EXPECT_EQ(test::textOf(r.err).find("hidden-value"), std::string::npos) << test::textOf(r.err);
  }
  storeSettings gone = withEndpoint("https://s3.example");
  gone.credentialsFile = dir.str() + "/missing";
  EXPECT_TRUE(resolveCacheStore(gone, lookup({})).err);
}

}  // namespace
}  // namespace fx
