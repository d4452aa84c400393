#include "workspace/secret_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/recording_plane.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::putFile;
using test::tempDir;

const std::string awsKey = "AKIAIOSFODNN7EXAMPLE";
const std::string googleKey = "AIzaSyA1234567890abcdefghijklmnopqrstuv";  // AIza + 35

std::string show(const std::vector<finding>& fs) {
  std::string out;
  for (const auto& f : fs) out += f.file + ":" + std::to_string(f.line) + ":" + f.rule + "\n";
  return out;
}

std::vector<std::string> rulesOn(const std::string& line) {
  std::vector<finding> out;
  scanText(line, "f", out);
  std::vector<std::string> names;
  for (const auto& f : out) names.push_back(f.rule);
  return names;
}

TEST(SecretRulesTest, tableOrderAndNames) {
  const auto& rules = secretRules();
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0].name, "AWS Access Key");
  EXPECT_EQ(rules[1].name, "Private Key Block");
  EXPECT_EQ(rules[2].name, "Stripe Live Secret");
  EXPECT_EQ(rules[3].name, "GitHub Token");
  EXPECT_EQ(rules[4].name, "Slack Token");
  EXPECT_EQ(rules[5].name, "Google API Key");
  for (const auto& r : rules) EXPECT_TRUE(r.re->ok()) << r.name;
}

struct ruleCase {
  std::string line;
  std::vector<std::string> rules;
};

TEST(SecretRulesTest, hitsAndNearMisses) {
  const std::string gh30(30, 'a');
  const std::vector<ruleCase> cases = {
      {"key = " + awsKey, {"AWS Access Key"}},
      {"AKIA" + std::string(15, 'A'), {}},
      {"AKIA" + std::string(16, 'a'), {}},
      {"akia" + std::string(16, 'A'), {}},
      {"xAKIA" + std::string(20, '9') + "x", {"AWS Access Key"}},
      {"-----BEGIN PRIVATE KEY-----", {"Private Key Block"}},
      {"-----BEGIN RSA PRIVATE KEY-----", {"Private Key Block"}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", {"Private Key Block"}},
      {"-----BEGIN EC PRIVATE KEY-----", {"Private Key Block"}},
      {"  -----BEGIN DSA PRIVATE KEY-----  ", {"Private Key Block"}},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", {}},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", {}},
      {"-----BEGIN PUBLIC KEY-----", {}},
      {"-----begin private key-----", {}},
      {"-----BEGIN  PRIVATE KEY-----", {}},
      {"----BEGIN PRIVATE KEY-----", {}},
      {"sk_live_" + std::string(20, 'Z'), {"Stripe Live Secret"}},
      {"sk_live_" + std::string(19, 'Z'), {}},
      {"sk_test_" + std::string(30, 'Z'), {}},
      {"ghp_" + gh30, {"GitHub Token"}},
      {"gho_" + gh30, {"GitHub Token"}},
      {"ghu_" + gh30, {"GitHub Token"}},
      {"ghs_" + gh30, {"GitHub Token"}},
      {"ghr_" + std::string(29, '_') + "x", {"GitHub Token"}},
      {"ghx_" + gh30, {}},
      {"ghp_" + std::string(29, 'a'), {}},
      {"GHP_" + gh30, {}},
      {"xoxb-1234567890", {"Slack Token"}},
      {"xoxa-12345-67890", {"Slack Token"}},
      {"xoxp-abc", {}},
      {"xoxc-1234567890", {}},
      {googleKey, {"Google API Key"}},
      {"AIza" + std::string(34, 'x'), {}},
      {"aiza" + std::string(35, 'x'), {}},
      // Two rules on one line come in table order, whatever their order in the line.
      {googleKey + " " + awsKey, {"AWS Access Key", "Google API Key"}},
      // Two hits of one rule on a line give one finding.
      {awsKey + " " + awsKey, {"AWS Access Key"}},
      {"ghp_" + gh30 + " -----BEGIN PRIVATE KEY----- sk_live_" + std::string(24, '1') + " xoxs-" +
           std::string(10, '-') + " AKIA" + std::string(16, '0') + " AIza" + std::string(35, '-'),
       {"AWS Access Key", "Private Key Block", "Stripe Live Secret", "GitHub Token", "Slack Token", "Google API Key"}},
      {"plain text with ask, high, xo and -- dashes", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rulesOn(c.line), c.rules) << c.line;
}

TEST(ScanTextTest, numbersLinesWithAndWithoutCarriageReturns) {
  for (const std::string eol : {"\n", "\r\n"}) {
    std::vector<finding> out;
    scanText("one" + eol + eol + awsKey + eol + "x" + eol + googleKey, "d/f", out);
    EXPECT_EQ(show(out), "d/f:3:AWS Access Key\nd/f:5:Google API Key\n") << (eol.size() == 2 ? "CRLF" : "LF");
  }
  std::vector<finding> out;
  scanText(awsKey, "f", out);
  EXPECT_EQ(show(out), "f:1:AWS Access Key\n");
  out.clear();
  scanText("", "f", out);
  EXPECT_TRUE(out.empty());
  // A secret split over a line end does not hit; a carriage return inside a line stays in it.
  scanText("AKIAIOSFOD\nNN7EXAMPLE\nAKIAIOSFOD\rNN7EXAMPLE\n", "f", out);
  EXPECT_TRUE(out.empty());
}

TEST(ScanTextTest, manyLinesAcrossVectorBlocks) {
  std::string text;
  for (int i = 1; i <= 300; ++i) {
    text += std::string(static_cast<size_t>(i % 37), 'k');
    if (i % 50 == 0) text += awsKey;
    text += "\n";
  }
  std::vector<finding> out;
  scanText(text, "f", out);
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].line, static_cast<int64_t>((i + 1) * 50));
}

TEST(SensitiveNamesTest, table) {
  for (const char* n : {".env", "id_rsa", "id_ed25519", "a.pem", ".pem", "x.key", ".key", "server.key"})
    EXPECT_TRUE(isSensitiveName(n)) << n;
  for (const char* n :
       {".env.local", "prod.env", "id_rsa.pub", "ID_RSA", "server.PEM", "x.KEY", "pem", "key", "id_ed25519.pub", "env"})
    EXPECT_FALSE(isSensitiveName(n)) << n;
}

TEST(ScanSecretsTest, sensitiveNamesAndLookAlikes) {
  tempDir t;
  putFile(t / ".env", "A=1\n" + awsKey + "\n");
  putFile(t / "config/deploy.pem", std::string(600000, 'x'));  // reported whatever the size
  putFile(t / "id_ed25519", "");
  putFile(t / ".env.local", awsKey);
  putFile(t / "prod.env", awsKey);
  putFile(t / "id_rsa.pub", awsKey);
  putFile(t / "ID_RSA", awsKey);
  putFile(t / "server.PEM", awsKey);
  putFile(t / "sub/.env/inside.txt", awsKey);  // a directory named .env is entered, not reported
  putFile(t / "keys.pem/inside.txt", awsKey);
  EXPECT_EQ(show(scanSecrets(t.path)),
            ".env:1:Sensitive file committed\n"
            ".env.local:1:AWS Access Key\n"
            "ID_RSA:1:AWS Access Key\n"
            "config/deploy.pem:1:Sensitive file committed\n"
            "id_ed25519:1:Sensitive file committed\n"
            "id_rsa.pub:1:AWS Access Key\n"
            "keys.pem/inside.txt:1:AWS Access Key\n"
            "prod.env:1:AWS Access Key\n"
            "server.PEM:1:AWS Access Key\n"
            "sub/.env/inside.txt:1:AWS Access Key\n");
}

TEST(ScanSecretsTest, skipDirsAtAnyDepthOnlyForDirectories) {
  tempDir t;
  for (const char* d : {"node_modules", ".git", ".next", "dist", "build", "vendor"}) {
    putFile(t / (std::string(d) + "/.env"), awsKey);
    putFile(t / ("deep/er/" + std::string(d) + "/x.txt"), awsKey);
  }
  putFile(t / "a/build", awsKey);  // a file named build is examined
  putFile(t / "Build/x", awsKey);
  putFile(t / "DIST/x", awsKey);
  EXPECT_EQ(show(scanSecrets(t.path)),
            "Build/x:1:AWS Access Key\n"
            "DIST/x:1:AWS Access Key\n"
            "a/build:1:AWS Access Key\n");
}

TEST(ScanSecretsTest, sizeLimitAndTextSniff) {
  tempDir t;
  auto padded = [&](size_t size) { return awsKey + "\n" + std::string(size - awsKey.size() - 1, 'x'); };
  putFile(t / "at-limit", padded(524288));
  putFile(t / "over-limit", padded(524289));
  std::string zero8191 = padded(9000), zero8192 = padded(9000);
  zero8191[8191] = '\0';
  zero8192[8192] = '\0';
  putFile(t / "zero-8191", zero8191);
  putFile(t / "zero-8192", zero8192);
  std::string zeroFirst = padded(100);
  zeroFirst[50] = '\0';
  putFile(t / "zero-short", zeroFirst);
  putFile(t / "empty", "");
  EXPECT_EQ(show(scanSecrets(t.path)),
            "at-limit:1:AWS Access Key\n"
            "zero-8192:1:AWS Access Key\n");
}

TEST(ScanSecretsTest, findingsInWalkThenLineThenRuleOrder) {
  tempDir t;
  putFile(t / "b.txt", "x\n" + googleKey + " " + awsKey + "\r\n" + awsKey + awsKey + "\r\n");
  putFile(t / "B.txt", "-----BEGIN PRIVATE KEY-----");
  putFile(t / "a/z.txt", "xoxb-0123456789abc");
  EXPECT_EQ(show(scanSecrets(t.path)),
            "B.txt:1:Private Key Block\n"
            "a/z.txt:1:Slack Token\n"
            "b.txt:2:AWS Access Key\n"
            "b.txt:2:Google API Key\n"
            "b.txt:3:AWS Access Key\n");
}

TEST(ScanSecretsTest, missingRootAndSkippedRoot) {
  EXPECT_TRUE(scanSecrets("/nonexistent-fx-gate-root").empty());
  tempDir t;
  putFile(t / "build/x", awsKey);
  EXPECT_TRUE(scanSecrets(t.path + "/build").empty());  // the root's own name counts as well
  EXPECT_EQ(show(scanSecrets(t.path + "/")), "");
}

TEST(ScanSecretsTest, linksReadOnlyInsideTheTree) {
  tempDir t;
  tempDir outside;
  putFile(outside / "secret.txt", awsKey);
  putFile(t / "real/inner.txt", googleKey);
  putFile(t / "src/placeholder", "");
  const std::string src = t.path + "/src";
  ASSERT_EQ(symlink((outside.path + "/secret.txt").c_str(), (src + "/out-link").c_str()), 0);
  ASSERT_EQ(symlink("../real/inner.txt", (src + "/in-link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (src + "/dev-link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), (src + "/dir-link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (src + "/id_rsa").c_str()), 0);  // a link's name is checked
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);          // never opened, so never blocks
  putFile(t / "src/sub/inner.txt", googleKey);
  ASSERT_EQ(symlink("inner.txt", (src + "/sub/same-dir-link").c_str()), 0);
  EXPECT_EQ(show(scanSecrets(src)),
            "id_rsa:1:Sensitive file committed\n"
            "sub/inner.txt:1:Google API Key\n"
            "sub/same-dir-link:1:Google API Key\n");
}

// The findings of plain RE2: every line of text tried against every rule, in rule order.
std::vector<finding> plainFindings(std::string_view text) {
  std::vector<finding> out;
  int64_t lineNo = 1;
  for (size_t start = 0; start <= text.size(); lineNo++) {
    const size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (nl != std::string_view::npos && end > start && text[end - 1] == '\r') end--;
    const std::string_view line = text.substr(start, end - start);
    for (const secretRule& r : secretRules())
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *r.re)) out.push_back({"f", r.name, lineNo});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Random text that is mostly near misses: the rules' prefixes whole and in part, the bytes that the
// filters test for, matches of every rule, line ends of both kinds and a few zero and high bytes.
std::string nearMisses(std::mt19937& rng, size_t length) {
  static const std::vector<std::string> pieces = {"AKIA",
                                                  "AK",
                                                  "AI",
                                                  "AIza",
                                                  "-----BEGIN ",
                                                  "-----BEGIN RSA PRIVATE KEY-----",
                                                  "-----",
                                                  "-B",
                                                  "sk_live_",
                                                  "sk_",
                                                  "ghp_",
                                                  "gho_",
                                                  "gh",
                                                  "ghx_",
                                                  "xoxb-",
                                                  "xoxq-",
                                                  "xo",
                                                  "x",
                                                  "-",
                                                  "_",
                                                  "\n",
                                                  "\r\n",
                                                  "\r",
                                                  " ",
                                                  "AKIAIOSFODNN7EXAMPLE",
                                                  "AIzaSyA1234567890abcdefghijklmnopqrstuv",
                                                  "sk_live_abcdefghijklmnopqrst",
                                                  "ghp_abcdefghijklmnopqrstuvwxyz0123",
                                                  "xoxb-1234567890",
                                                  "-----BEGIN OPENSSH PRIVATE KEY-----",
                                                  std::string(1, '\0'),
                                                  "\xff",
                                                  "AKIAIOSFODNN7EXAMPL",
                                                  "AIzaSyA1234567890abcdefghijklmnopqrstu"};
  const std::string bytes = "AKIzaskl_ghpousrxbB-EGIN 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text;
  while (text.size() < length) {
    if (rng() % 3 == 0) {
      text += pieces[rng() % pieces.size()];
    } else {
      for (size_t k = rng() % 8; k > 0; k--) text += bytes[rng() % bytes.size()];
    }
  }
  text.resize(length);
  return text;
}

// The vector filters find what plain RE2 finds, line by line, on random text at every alignment and
// of every length around the widths the filters take at a time. On a processor with AVX2, fastest is
// the AVX2 filter and sse2 the SSE2 one, so both are held against RE2 on one machine.
TEST(ScanTextTest, everyFilterFindsWhatPlainRe2Finds) {
  std::mt19937 rng(20261219);
  std::string buf;
  size_t findings = 0;
  for (int round = 0; round < 3000; round++) {
    const size_t length = round < 200 ? static_cast<size_t>(round) : rng() % (round % 10 == 0 ? 8000 : 300);
    const size_t offset = rng() % 32;
    buf.assign(offset, 'A');
    buf += nearMisses(rng, length);
    const std::string_view text = std::string_view(buf).substr(offset);
    const std::vector<finding> want = plainFindings(text);
    findings += want.size();
    for (scanFilter f : {scanFilter::fastest, scanFilter::sse2, scanFilter::bytes}) {
      std::vector<finding> got;
      testScanText(text, "f", got, f);
      ASSERT_EQ(show(got), show(want)) << "filter " << static_cast<int>(f) << ", round " << round << ", text "
                                       << ::testing::PrintToString(std::string(text));
    }
    std::vector<finding> got;
    scanText(text, "f", got);
    ASSERT_EQ(show(got), show(want)) << "round " << round;
  }
  // The texts hold findings of every kind, not only misses.
  EXPECT_GT(findings, 1000u);
}

}  // namespace
}  // namespace fx
