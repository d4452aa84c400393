// TLS on Windows is Schannel's, checked against the Windows certificate store: the libcurl the agent
// is linked with speaks TLS through Schannel and has no CA file or folder of a build host compiled
// in (with one, Schannel would check against that file instead of the store).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace fx {
namespace {

TEST(WinTlsTest, SchannelWithTheWindowsStoreOnly) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->ssl_version, nullptr);
  EXPECT_NE(std::string(v->ssl_version).find("Schannel"), std::string::npos) << v->ssl_version;
  EXPECT_TRUE(v->features & CURL_VERSION_SSL);
  EXPECT_EQ(v->cainfo, nullptr) << v->cainfo;
  EXPECT_EQ(v->capath, nullptr) << v->capath;
}

}  // namespace
}  // namespace fx
