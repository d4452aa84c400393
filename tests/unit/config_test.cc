#include "plane/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace fx {
namespace {

struct fakeEnv {
  std::map<std::string, std::string> vars;
  envLookup fn() const {
    return [this](const std::string& k, const std::string& def) {
      auto it = vars.find(k);
      if (it == vars.end() || it->second.empty()) return def;
      return it->second;
    };
  }
};

flagsResult parse(const std::vector<std::string>& args, const fakeEnv& e = {}, std::string home = "/home/u") {
  return parseFlagsFrom("ferrolux-agent", args, e.fn(), "host1", home);
}

TEST(ConfigTest, DefaultsFollowTheHost) {
  flagsResult r = parse({});
  ASSERT_FALSE(r.exit);
  ASSERT_TRUE(r.fatal.empty());
  EXPECT_EQ(r.cfg.apiURL, "http://localhost:4100");
  EXPECT_EQ(r.cfg.name, "host1");
  EXPECT_EQ(r.cfg.labels, "linux");
  EXPECT_EQ(r.cfg.regToken, "");
  EXPECT_EQ(r.cfg.stateDir, "/home/u/.ferrolux-agent");
  EXPECT_EQ(r.cfg.executor, "docker");
  EXPECT_EQ(r.cfg.stepTimeout, std::chrono::minutes(30));
  EXPECT_EQ(r.cfg.memory, "2g");
  EXPECT_EQ(r.cfg.cpus, "2");
}

TEST(ConfigTest, NoHomeGivesARelativeStateDir) {
  EXPECT_EQ(parse({}, {}, "").cfg.stateDir, ".ferrolux-agent");
}

TEST(ConfigTest, OptionBeatsEnvironmentBeatsDefault) {
  fakeEnv e;
  e.vars = {{"FERROLUX_URL", "https://env.example"},
            {"FERROLUX_AGENT_NAME", "envname"},
            {"FERROLUX_AGENT_LABELS", ""},
            {"FERROLUX_REGISTRATION_TOKEN", "rt"},
            {"FERROLUX_STATE_DIR", "/var/lib/fx"},
            {"FERROLUX_EXECUTOR", "shell"}};
  flagsResult r = parse({"-url", "https://opt.example", "--labels=a,b"}, e);
  ASSERT_TRUE(r.fatal.empty());
  EXPECT_EQ(r.cfg.apiURL, "https://opt.example");
  EXPECT_EQ(r.cfg.name, "envname");
  EXPECT_EQ(r.cfg.labels, "a,b");
  EXPECT_EQ(r.cfg.regToken, "rt");
  EXPECT_EQ(r.cfg.stateDir, "/var/lib/fx");
  EXPECT_EQ(r.cfg.executor, "shell");
  // An empty environment value counts as unset; an empty option value replaces the default.
  EXPECT_EQ(parse({}, e).cfg.labels, "linux");
  EXPECT_EQ(parse({"-labels="}, e).cfg.labels, "");
}

TEST(ConfigTest, ExecutorMustBeExactlyDockerOrShell) {
  for (std::string bad : {"Docker", "shell ", "podman", ""}) {
    fakeEnv e;
    e.vars["FERROLUX_EXECUTOR"] = bad;
    flagsResult r = parse({"-executor", bad}, e);
    EXPECT_EQ(r.fatal, "-executor must be docker or shell") << bad;
  }
  EXPECT_TRUE(parse({"-executor=shell"}).fatal.empty());
}

TEST(ConfigTest, DurationsAndParsingStops) {
  EXPECT_EQ(parse({"-step-timeout", "0"}).cfg.stepTimeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(parse({"-step-timeout", "-5m"}).cfg.stepTimeout, -std::chrono::minutes(5));
  EXPECT_EQ(parse({"-step-timeout=1h30m"}).cfg.stepTimeout, std::chrono::minutes(90));
  // Parsing stops at the first argument that is not an option.
  EXPECT_EQ(parse({"extra", "-executor", "shell"}).cfg.executor, "docker");
}

TEST(ConfigTest, OptionErrorsAndHelp) {
  flagsResult help = parse({"-h"});
  EXPECT_TRUE(help.exit);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.stderrText.find("Usage of ferrolux-agent:\n"), std::string::npos);

  flagsResult missing = parse({"-url"});
  EXPECT_TRUE(missing.exit);
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.stderrText.rfind("flag needs an argument: -url\n", 0), 0u);

  flagsResult bad = parse({"-step-timeout", "soon"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.stderrText.rfind("invalid value \"soon\" for flag -step-timeout: parse error\n", 0), 0u);
}

TEST(ConfigTest, UsageShowsEffectiveDefaults) {
  fakeEnv e;
  e.vars = {{"FERROLUX_URL", "https://cp.example"}, {"FERROLUX_REGISTRATION_TOKEN", "secret-rt"},
            {"FERROLUX_CACHE_S3_BUCKET", "ci-cache"}};
  flagsResult r = parse({"-help"}, e);
  EXPECT_EQ(r.stderrText,
            "Usage of ferrolux-agent:\n"
            "  -cache-s3-bucket string\n"
            "    \tbucket of the shared build cache (default \"ci-cache\")\n"
            "  -cache-s3-credentials-file string\n"
            "    \tcredentials file of the shared build cache (else AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, "
            "AWS_SESSION_TOKEN)\n"
            "  -cache-s3-endpoint string\n"
            "    \tS3-compatible endpoint URL of the shared build cache (off when empty)\n"
            "  -cache-s3-prefix string\n"
            "    \tkey prefix of the shared build cache's objects\n"
            "  -cache-s3-region string\n"
            "    \tregion of the shared build cache's bucket (default \"us-east-1\")\n"
            "  -cpus string\n"
            "    \tdocker CPU limit per step (default \"2\")\n"
            "  -executor string\n"
            "    \tdocker (isolated, default) or shell (host) (default \"docker\")\n"
            "  -labels string\n"
            "    \tcomma-separated labels, e.g. linux,docker,gpu (default \"linux\")\n"
            "  -memory string\n"
            "    \tdocker memory limit per step (default \"2g\")\n"
            "  -name string\n"
            "    \tagent name (default \"host1\")\n"
            "  -registration-token string\n"
            "    \tone-time registration token (first run only)\n"
            "  -state-dir string\n"
            "    \ttoken + workspace directory (default \"/home/u/.ferrolux-agent\")\n"
            "  -step-timeout duration\n"
            "    \tmax duration per step (default 30m0s)\n"
            "  -url string\n"
            "    \tcontrol plane URL (default \"https://cp.example\")\n");
}

}  // namespace
}  // namespace fx
