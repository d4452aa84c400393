// TLS on Windows is Schannel's, checked against the Windows certificate store: the libcurl the agent
// is linked with speaks TLS through Schannel and has no CA file or folder of a build host compiled
// in (with one, Schannel would check against that file instead of the store).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/net/http_internal.h"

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

// Wine's Schannel does not check revocation, so what it decides cannot be seen here: the options are.
// The store is the Windows one, revocation is checked best-effort (a revoked certificate is refused,
// an unknown revocation state is not), and nothing else of the checks is relaxed.
TEST(WinTlsTest, RevocationIsCheckedBestEffort) {
  const long opts = platformSslOptions();
  EXPECT_EQ(opts, static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
}

// An authenticating proxy takes the service account's own credentials through SSPI, which needs
// libcurl's SSPI with Negotiate (SPNEGO) and NTLM.
TEST(WinTlsTest, ProxyAuthenticationThroughSspi) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->features & CURL_VERSION_SSPI);
  EXPECT_TRUE(v->features & CURL_VERSION_SPNEGO);
  EXPECT_TRUE(v->features & CURL_VERSION_NTLM);
}

}  // namespace
}  // namespace fx
