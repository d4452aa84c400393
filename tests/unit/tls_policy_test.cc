// No code path of the agent turns TLS peer or host verification off, on any host. On Windows the
// checks are Schannel's against the Windows certificate store, which cannot be shown refusing a
// certificate under wine; this check of the agent's sources stands in for that on every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fx {
namespace {

namespace fs = std::filesystem;

struct sourceFile {
  std::string path;
  std::string text;
};

std::vector<sourceFile> agentSources() {
  std::vector<sourceFile> out;
  const fs::path root = FERROLUX_SOURCE_DIR;
  for (const char* folder : {"platform", "plane", "logstream", "workspace", "deploy", "job", "agent"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".cc" && ext != ".h") continue;
      std::ifstream in(e.path(), std::ios::binary);
      out.push_back({e.path().string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  std::ifstream in(root / "main.cc", std::ios::binary);
  out.push_back({"main.cc", std::string(std::istreambuf_iterator<char>(in), {})});
  return out;
}

TEST(TlsPolicyTest, NoCodePathTurnsVerificationOff) {
  const auto sources = agentSources();
  ASSERT_GT(sources.size(), 50u);
  // Every setting of a verification option turns it on (1 for the peer, 2 for the host name).
  const std::regex verify(R"((CURLOPT_(?:PROXY_)?SSL_VERIFY(PEER|HOST))\s*,\s*([^)]*)\))");
  // Options that weaken the checks or replace the system's trust store (on Windows a CA file or
  // folder would be checked instead of the certificate store).
  const std::regex weakening(
      R"(CURLSSLOPT_NO_REVOKE|CURLSSLOPT_ALLOW_BEAST|CURLSSLOPT_NO_PARTIALCHAIN|CURLOPT_CAINFO|CURLOPT_CAPATH|)"
      R"(CURLOPT_PROXY_CAINFO|CURLOPT_PROXY_CAPATH|CURLOPT_SSL_CTX_FUNCTION|CURLOPT_PINNEDPUBLICKEY|CURLOPT_SSLVERSION)");
  int peerOn = 0, hostOn = 0;
  for (const auto& f : sources) {
    for (auto it = std::sregex_iterator(f.text.begin(), f.text.end(), verify); it != std::sregex_iterator(); ++it) {
      const std::string kind = (*it)[2], value = (*it)[3];
      const std::string want = kind == "PEER" ? "1L" : "2L";
      EXPECT_EQ(value, want) << f.path << ": " << it->str();
      if ((*it)[1] == "CURLOPT_SSL_VERIFYPEER" && value == "1L") peerOn++;
      if ((*it)[1] == "CURLOPT_SSL_VERIFYHOST" && value == "2L") hostOn++;
    }
    std::smatch m;
    EXPECT_FALSE(std::regex_search(f.text, m, weakening)) << f.path << ": " << m.str();
  }
  // Set on, explicitly, where the client's handle is made.
  EXPECT_EQ(peerOn, 1);
  EXPECT_EQ(hostOn, 1);
}

}  // namespace
}  // namespace fx
