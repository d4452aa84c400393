/*
 * Tests how the agent's settings are put together from command-line options, environment variables
 * and defaults, with the option winning over the variable and the variable over the default. The
 * tests go through parse, which gives parseFlagsFrom a lookup over a map, a fixed host name and a
 * home directory in place of the real ones. The outcome is a filled configuration, a fatal
 * message, or a request to exit with a code and text for one of the output streams. A test that
 * reads the configuration can first assert that neither of the other two came up.
 */
#include "plane/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace fx {
namespace {

// Environment variables held in a map. The function from fn captures this, so the object must
// outlive each call of it; the temporary that parse takes by default lives until the whole
// expression calling parse is done.
struct fakeEnv {
  std::map<std::string, std::string> vars;
  envLookup fn() const {
    return [this](const std::string& k, const std::string& def) {
      auto it = vars.find(k);
      // A variable set to the empty string gives the default just as a missing one does, so the
      // caller cannot tell the two apart.
      if (it == vars.end() || it->second.empty()) return def;
      return it->second;
    };
  }
};

// The arguments exclude the program name, which is passed separately. The host name and home
// directory given here come back in the expected defaults, so a change to either must be made
// there too.
flagsResult parse(const std::vector<std::string>& args, const fakeEnv& e = {}, std::string home = "/home/u") {
  return parseFlagsFrom("ferrolux-agent", args, e.fn(), "host1", home);
}

TEST(ConfigTest, DefaultsFollowTheHost) {
  flagsResult r = parse({});
  // The assertions stop the test here, since the settings below mean little after an exit or a
  // fatal message.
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

TEST(ConfigTest, NoHomeGivesARelativeStateDir) { EXPECT_EQ(parse({}, {}, "").cfg.stateDir, ".ferrolux-agent"); }

TEST(ConfigTest, OptionBeatsEnvironmentBeatsDefault) {
  fakeEnv e;
  e.vars = {{"FERROLUX_URL", "https://env.example"}, {"FERROLUX_AGENT_NAME", "envname"},
            {"FERROLUX_AGENT_LABELS", ""},           {"FERROLUX_REGISTRATION_TOKEN", "rt"},
            {"FERROLUX_STATE_DIR", "/var/lib/fx"},   {"FERROLUX_EXECUTOR", "shell"}};
  // Covers both spellings at once: one dash with the value as the next argument, and two dashes
  // with the value after an equals sign. The URL is also in the environment, so it shows the
  // option winning; the name is only there, so it shows the variable beating the host name.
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
    // The bad value is given both ways. For the empty string the variable counts as unset, so
    // there it is the option that brings the bad value.
    e.vars["FERROLUX_EXECUTOR"] = bad;
    flagsResult r = parse({"-executor", bad}, e);
    EXPECT_EQ(r.fatal, "-executor must be docker or shell") << bad;
  }
  EXPECT_TRUE(parse({"-executor=shell"}).fatal.empty());
}

TEST(ConfigTest, DurationsAndParsingStops) {
  EXPECT_EQ(parse({"-step-timeout=1h30m"}).cfg.stepTimeout, std::chrono::minutes(90));
  EXPECT_EQ(parse({"-step-timeout", "1ns"}).cfg.stepTimeout, std::chrono::nanoseconds(1));
  // A step time-out that every step would fail at once is an option error, with the listing.
  for (std::string bad : {"0", "-5m", "0s", "-1ns"}) {
    flagsResult r = parse({"-step-timeout", bad});
    EXPECT_TRUE(r.exit) << bad;
    EXPECT_EQ(r.exitCode, 2) << bad;
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the text and leaves the option listing after it unchecked.
    EXPECT_EQ(r.stderrText.rfind("invalid value \"" + bad +
                                     "\" for flag -step-timeout: must be positive\nUsage of "
                                     "ferrolux-agent:\n",
                                 0),
              0u)
        << r.stderrText;
  }
  // Parsing stops at the first argument that is not an option.
  EXPECT_EQ(parse({"extra", "-executor", "shell"}).cfg.executor, "docker");
}

// Asking for help exits with 0 and a mistake in the options with 2, though both write to standard
// error.
TEST(ConfigTest, OptionErrorsAndHelp) {
  flagsResult help = parse({"-h"});
  EXPECT_TRUE(help.exit);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.stderrText.find("Usage of ferrolux-agent:\n"), std::string::npos);

  // The option is the last argument, so nothing is left to serve as its value.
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
  // The registration token is set here, yet its entry in the expected listing shows no default, so
  // a token from the environment must not be printed. The URL and the bucket do appear with their
  // values from the environment.
  e.vars = {{"FERROLUX_URL", "https://cp.example"},
            {"FERROLUX_REGISTRATION_TOKEN", "secret-rt"},
            {"FERROLUX_LISTEN_METRICS", "127.0.0.1:9252"},
            {"FERROLUX_CACHE_S3_BUCKET", "ci-cache"}};
  flagsResult r = parse({"-help"}, e);
  // The whole text is compared, so adding, renaming or rewording an option needs the same change
  // here. Options are in alphabetical order, and an empty default is left out, as for
  // -registration-token-file.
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
            "  -listen-metrics string\n"
            "    \tserve /metrics and /healthz on this host:port, e.g. 127.0.0.1:9252 (empty: off) (default "
            "\"127.0.0.1:9252\")\n"
            "  -memory string\n"
            "    \tdocker memory limit per step (default \"2g\")\n"
            "  -name string\n"
            "    \tagent name (default \"host1\")\n"
            "  -once\n"
            "    \trun at most one job, then exit\n"
            "  -registration-token string\n"
            "    \tone-time registration token (first run only)\n"
            "  -registration-token-file string\n"
            "    \tfile holding the one-time registration token (first run only; -registration-token wins)\n"
            "  -state-dir string\n"
            "    \ttoken + workspace directory (default \"/home/u/.ferrolux-agent\")\n"
            "  -step-timeout duration\n"
            "    \tmax duration per step (default 30m0s)\n"
            "  -url string\n"
            "    \tcontrol plane URL (default \"https://cp.example\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

TEST(ConfigTest, TheOptionsOfAFleet) {
  EXPECT_EQ(parse({}).cfg.listenMetrics, "");
  EXPECT_EQ(parse({}).cfg.regTokenFile, "");
  EXPECT_FALSE(parse({}).cfg.once);
  fakeEnv e;
  e.vars = {{"FERROLUX_LISTEN_METRICS", ":9252"},
            {"FERROLUX_REGISTRATION_TOKEN_FILE", "/run/secrets/reg"},
            {"FERROLUX_ONCE", "true"}};
  flagsResult r = parse({}, e);
  ASSERT_TRUE(r.fatal.empty()) << r.fatal;
  EXPECT_EQ(r.cfg.listenMetrics, ":9252");
  EXPECT_EQ(r.cfg.regTokenFile, "/run/secrets/reg");
  EXPECT_TRUE(r.cfg.once);
  // The option wins over the variable; a switch takes no value of the next argument.
  r = parse({"-once=false", "-listen-metrics", "127.0.0.1:1", "-registration-token-file=/t"}, e);
  EXPECT_FALSE(r.cfg.once);
  EXPECT_EQ(r.cfg.listenMetrics, "127.0.0.1:1");
  EXPECT_EQ(r.cfg.regTokenFile, "/t");
  // If the switch took the next argument as its value, -executor would be swallowed, parsing would
  // stop at shell, and the executor would stay docker.
  r = parse({"-once", "-executor", "shell"});
  EXPECT_TRUE(r.cfg.once);
  EXPECT_EQ(r.cfg.executor, "shell");
  // Assigning the map drops the variables set earlier. A value other than a clear true or false,
  // such as yes, ends in a fatal message and is not quietly read as false.
  e.vars = {{"FERROLUX_ONCE", "yes"}};
  EXPECT_EQ(parse({}, e).fatal, "FERROLUX_ONCE must be true or false");
}

// The waits on the control plane are the protocol's unless a test divides them.
TEST(ConfigTest, TheWaitsAreTheProtocolsUnlessATestDividesThem) {
  using namespace std::chrono_literals;
  const planeWaits w = parse({}).cfg.waits;
  EXPECT_EQ(w.heartbeat, 15s);
  EXPECT_EQ(w.idleClaim, 3s);
  EXPECT_EQ(w.failedClaim, 10s);
  EXPECT_EQ(w.logRetry, 1s);
  EXPECT_EQ(w.completeRetry, 2s);
  EXPECT_EQ(w.exchange, 30s);
  // The divisor is applied to the 10 s wait after a failed claim: 20 gives 500 ms and 1000 gives
  // 10 ms. Both limits, 1 and 1000, are allowed. Leading zeros are refused even where the number
  // itself, as in 00020, would be in range.
  const struct {
    std::string value;
    bool ok;
    std::chrono::nanoseconds failedClaim;  // when ok
  } cases[] = {
      {"1", true, 10s},  {"20", true, 500ms}, {"1000", true, 10ms}, {"0", false, {}},  {"1001", false, {}},
      {"-2", false, {}}, {"2.5", false, {}},  {" 2", false, {}},    {"2x", false, {}}, {"00020", false, {}},
  };
  for (const auto& c : cases) {
    fakeEnv e;
    e.vars = {{"FERROLUX_TEST_WAIT_DIVISOR", c.value}};
    flagsResult r = parse({}, e);
    // A refused divisor is judged by its message alone; the wait in such a row is just a filler.
    if (!c.ok) {
      EXPECT_EQ(r.fatal, "FERROLUX_TEST_WAIT_DIVISOR must be a whole number from 1 to 1000") << c.value;
      continue;
    }
    ASSERT_TRUE(r.fatal.empty()) << c.value << ": " << r.fatal;
    EXPECT_EQ(r.cfg.waits.failedClaim, c.failedClaim) << c.value;
  }
  // The other waits shrink by the same factor: 15 s / 20 is 750 ms, and 30 s / 20 is 1500 ms.
  const planeWaits d = dividedWaits(20);
  EXPECT_EQ(d.heartbeat, 750ms);
  EXPECT_EQ(d.idleClaim, 150ms);
  EXPECT_EQ(d.logRetry, 50ms);
  EXPECT_EQ(d.completeRetry, 100ms);
  EXPECT_EQ(d.exchange, 1500ms);
  // Not an option, and not in the usage listing.
  EXPECT_EQ(parse({"-h"}).stderrText.find("WAIT"), std::string::npos);
}

TEST(ConfigTest, VersionIsTheBuildsOnStandardOutput) {
  for (const char* arg : {"-version", "--version", "-version=true"}) {
    // The invalid executor after the version switch must not matter: the version is printed with
    // exit code 0 and no complaint.
    flagsResult r = parse({"-url", "https://x", arg, "-executor", "nonsense"});
    EXPECT_TRUE(r.exit) << arg;
    EXPECT_EQ(r.exitCode, 0) << arg;
    // FERROLUX_VERSION has to be a string literal, since the compiler joins it to its neighbours.
    // The platform is spelled out, so this holds only for a build that reports linux/amd64.
    EXPECT_EQ(r.stdoutText, "ferrolux-agent " FERROLUX_VERSION " (linux/amd64)\n") << arg;
    EXPECT_EQ(r.stderrText, "") << arg;
  }
  // An explicit false leaves the switch off, so parsing ends without an exit.
  EXPECT_FALSE(parse({"-version=false"}).exit);
}

}  // namespace
}  // namespace fx
