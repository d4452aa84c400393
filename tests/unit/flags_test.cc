/*
 * Checks the command line parser from declaration to outcome. Declaring a flag writes its default
 * into the caller's variable and records where to store a later value; parseFlagArgs then walks
 * the arguments from left to right and returns the leftovers, or an exit code with the text for
 * stderr. Several tests share one realistic option set, agentFlags, whose usage listing is kept as
 * a literal because help and errors both have to reproduce it exactly. Smaller sets cover listing
 * details, positive-only durations and switches.
 */
#include "platform/text/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace fx {
namespace {

using std::chrono::minutes;

// The agent's own option set, with a host name and a home directory filled in.
struct agentFlags {
  std::string url, name, labels, regToken, stateDir, executor, memory, cpus;
  duration stepTimeout{0};
  // Holds pointers to the fields above, so a copied agentFlags would parse into the original's
  // variables. Build each one in place.
  flagSet fs{"ferrolux-agent", {}};

  agentFlags() {
    textFlag(fs, "url", &url, "http://localhost:4100", "control plane URL");
    textFlag(fs, "name", &name, "build-01", "agent name");
    textFlag(fs, "labels", &labels, "windows", "comma-separated labels, e.g. linux,docker,gpu");
    // The final false keeps this default out of the listing: the variable does receive
    // tok-from-env, but help output must not print the token.
    textFlag(fs, "registration-token", &regToken, "tok-from-env", "one-time registration token (first run only)",
             false);
    textFlag(fs, "state-dir", &stateDir, "C:\\Users\\ci\\.ferrolux-agent", "token + workspace directory");
    textFlag(fs, "executor", &executor, "docker", "docker (isolated, default) or shell (host)");
    durationFlag(fs, "step-timeout", &stepTimeout, minutes(30), "max duration per step");
    textFlag(fs, "memory", &memory, "2g", "docker memory limit per step");
    textFlag(fs, "cpus", &cpus, "2", "docker CPU limit per step");
  }
  flagOutcome parse(std::vector<std::string> args) { return parseFlagArgs(fs, args); }
};

// Flags appear sorted by name, not in the order declared. Text defaults are quoted and escaped,
// durations are bare, and the description goes on its own line after four spaces and a tab.
const char kListing[] =
    "Usage of ferrolux-agent:\n"
    "  -cpus string\n"
    "    \tdocker CPU limit per step (default \"2\")\n"
    "  -executor string\n"
    "    \tdocker (isolated, default) or shell (host) (default \"docker\")\n"
    "  -labels string\n"
    "    \tcomma-separated labels, e.g. linux,docker,gpu (default \"windows\")\n"
    "  -memory string\n"
    "    \tdocker memory limit per step (default \"2g\")\n"
    "  -name string\n"
    "    \tagent name (default \"build-01\")\n"
    "  -registration-token string\n"
    "    \tone-time registration token (first run only)\n"
    "  -state-dir string\n"
    "    \ttoken + workspace directory (default \"C:\\\\Users\\\\ci\\\\.ferrolux-agent\")\n"
    "  -step-timeout duration\n"
    "    \tmax duration per step (default 30m0s)\n"
    "  -url string\n"
    "    \tcontrol plane URL (default \"http://localhost:4100\")\n";

TEST(FlagsTest, DeclaringSetsTheDefaults) {
  agentFlags f;
  EXPECT_EQ(f.url, "http://localhost:4100");
  EXPECT_EQ(f.regToken, "tok-from-env");
  EXPECT_EQ(f.stepTimeout, minutes(30));
  EXPECT_EQ(f.cpus, "2");
}

TEST(FlagsTest, UsageListingByteForByte) {
  agentFlags f;
  EXPECT_EQ(usageText(f.fs), kListing);
}

// A line break inside a description is followed by the same indent, so the second line stays
// aligned. An empty text and a zero duration count as no default, and a quote inside a default is
// escaped.
TEST(FlagsTest, ListingHidesEmptyDefaultsAndIndentsLongUsage) {
  std::string a, b;
  duration d{0};
  flagSet fs{"prog", {}};
  textFlag(fs, "b", &b, "", "no default");
  textFlag(fs, "a", &a, "x\"y", "two\nlines");
  durationFlag(fs, "z", &d, duration{0}, "zero duration");
  EXPECT_EQ(usageText(fs),
            "Usage of prog:\n"
            "  -a string\n"
            "    \ttwo\n"
            "    \tlines (default \"x\\\"y\")\n"
            "  -b string\n"
            "    \tno default\n"
            "  -z duration\n"
            "    \tzero duration\n");
}

// Neither a leading dash nor an empty string stops an argument from being taken as a value: in
// -url -name the url becomes -name, and the name flag is not set. Once parsing stops, later flags
// are handed back untouched in rest, so -executor shell after extra changes nothing.
TEST(FlagsTest, AcceptedSyntax) {
  struct {
    std::vector<std::string> args;
    std::string url, executor, labels;
    duration timeout;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "http://localhost:4100", "docker", "windows", minutes(30), {}},
      {{"-executor=shell"}, "http://localhost:4100", "shell", "windows", minutes(30), {}},
      {{"--executor", "shell"}, "http://localhost:4100", "shell", "windows", minutes(30), {}},
      {{"--executor=shell", "-url", "http://a"}, "http://a", "shell", "windows", minutes(30), {}},
      // The next argument is the value, even when it begins with a dash.
      {{"-url", "-name"}, "-name", "docker", "windows", minutes(30), {}},
      {{"-url", "--"}, "--", "docker", "windows", minutes(30), {}},
      // The first "=" splits; later ones belong to the value.
      {{"-url=http://h/?a=b"}, "http://h/?a=b", "docker", "windows", minutes(30), {}},
      // Empty values replace the default.
      {{"-labels="}, "http://localhost:4100", "docker", "", minutes(30), {}},
      {{"-labels", ""}, "http://localhost:4100", "docker", "", minutes(30), {}},
      // The last occurrence wins.
      {{"-executor", "shell", "-executor=docker"}, "http://localhost:4100", "docker", "windows", minutes(30), {}},
      {{"-step-timeout", "0"}, "http://localhost:4100", "docker", "windows", duration{0}, {}},
      {{"-step-timeout=-5m"}, "http://localhost:4100", "docker", "windows", -minutes(5), {}},
      {{"-step-timeout", "1h30m"}, "http://localhost:4100", "docker", "windows", minutes(90), {}},
      // Parsing stops at a plain argument, at a lone "-", and after a lone "--".
      {{"extra", "-executor", "shell"},
       "http://localhost:4100",
       "docker",
       "windows",
       minutes(30),
       {"extra", "-executor", "shell"}},
      {{"-labels", "a", "-", "-executor", "shell"},
       "http://localhost:4100",
       "docker",
       "a",
       minutes(30),
       {"-", "-executor", "shell"}},
      {{"--", "-executor", "shell"}, "http://localhost:4100", "docker", "windows", minutes(30), {"-executor", "shell"}},
      {{"-executor", "shell", "", "-url", "x"},
       "http://localhost:4100",
       "shell",
       "windows",
       minutes(30),
       {"", "-url", "x"}},
  };
  for (const auto& c : cases) {
    // A fresh set for every row, since parsed values stay in the variables and would leak into the
    // next case.
    agentFlags f;
    flagOutcome o = f.parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_FALSE(o.exit) << line << "\n" << o.stderrText;
    EXPECT_EQ(f.url, c.url) << line;
    EXPECT_EQ(f.executor, c.executor) << line;
    EXPECT_EQ(f.labels, c.labels) << line;
    EXPECT_EQ(f.stepTimeout, c.timeout) << line;
    EXPECT_EQ(o.rest, c.rest) << line;
  }
}

TEST(FlagsTest, HelpPrintsTheListingAndExitsZero) {
  const std::vector<std::string> forms[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-url", "x", "-help", "-bogus"},
  };
  // With -url x -help -bogus, help ends the parse before the unknown flag is reached, so the exit
  // code is 0 and not 2. In -h=1 the attached value does not matter.
  for (const auto& args : forms) {
    agentFlags f;
    flagOutcome o = f.parse(args);
    EXPECT_TRUE(o.exit) << args.back();
    EXPECT_EQ(o.exitCode, 0) << args.back();
    EXPECT_EQ(o.stderrText, kListing) << args.back();
  }
}

// An unknown flag is named with one dash however it was written and without its attached value:
// --bogus=1 is reported as -bogus. Names are case-sensitive, so -URL is unknown. The bad syntax
// texts repeat the argument as given.
TEST(FlagsTest, ErrorsPrintTheirLineThenTheListingAndExitTwo) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-URL", "x"}, "flag provided but not defined: -URL"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      {{"-url"}, "flag needs an argument: -url"},
      {{"-executor", "shell", "--step-timeout"}, "flag needs an argument: -step-timeout"},
      {{"-step-timeout", "ten"}, "invalid value \"ten\" for flag -step-timeout: parse error"},
      {{"-step-timeout="}, "invalid value \"\" for flag -step-timeout: parse error"},
      {{"-step-timeout=5 m"}, "invalid value \"5 m\" for flag -step-timeout: parse error"},
      {{"-step-timeout", "\x01"}, "invalid value \"\\x01\" for flag -step-timeout: parse error"},
      {{"---url", "x"}, "bad flag syntax: ---url"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
  };
  for (const auto& c : cases) {
    agentFlags f;
    flagOutcome o = f.parse(c.args);
    EXPECT_TRUE(o.exit) << c.message;
    EXPECT_EQ(o.exitCode, 2) << c.message;
    EXPECT_EQ(o.stderrText, c.message + "\n" + kListing);
  }
}

// Zero and negative values can be read as durations and are turned down afterwards, which is why
// their message differs from the parse error given for nope. -0s counts as zero.
TEST(FlagsTest, APositiveOnlyDurationRefusesZeroAndLess) {
  struct {
    std::string value;
    const char* message;  // empty: accepted
  } cases[] = {
      {"0", "invalid value \"0\" for flag -t: must be positive"},
      {"-5m", "invalid value \"-5m\" for flag -t: must be positive"},
      {"-0s", "invalid value \"-0s\" for flag -t: must be positive"},
      {"nope", "invalid value \"nope\" for flag -t: parse error"},
      {"1ns", ""},
      {"+2m", ""},
  };
  for (const auto& c : cases) {
    duration d{0};
    flagSet fs{"p", {}};
    // Declaring overwrites d with the one-minute default, which is what the refused rows must
    // still find in it.
    durationFlag(fs, "t", &d, minutes(1), "time", /*positiveOnly=*/true);
    flagOutcome o = parseFlagArgs(fs, {"-t", c.value});
    if (*c.message == '\0') {
      EXPECT_FALSE(o.exit) << c.value << ": " << o.stderrText;
      EXPECT_GT(d, duration::zero()) << c.value;
      continue;
    }
    EXPECT_TRUE(o.exit) << c.value;
    EXPECT_EQ(o.exitCode, 2) << c.value;
    EXPECT_EQ(o.stderrText, std::string(c.message) + "\n" + usageText(fs)) << c.value;
    EXPECT_EQ(d, minutes(1)) << c.value;
  }
}

TEST(FlagsTest, BadDurationKeepsThePreviousValue) {
  agentFlags f;
  // The first value is stored as soon as it is read. The second fails without touching the
  // variable, so five minutes remain, not the thirty-minute default.
  flagOutcome o = f.parse({"-step-timeout", "5m", "-step-timeout", "soon"});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(f.stepTimeout, minutes(5));
}

}  // namespace
}  // namespace fx

namespace fx {
namespace {

// A switch: alone it sets true, with "=" the value given; it never takes the next argument; a
// value it cannot read is an option error; the listing shows no kind and a default only when true.
TEST(FlagsTest, Switches) {
  struct {
    std::vector<std::string> args;
    bool on;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, {}},
      {{"-once"}, true, {}},
      {{"--once"}, true, {}},
      {{"-once=true"}, true, {}},
      {{"-once=1"}, true, {}},
      {{"-once=T"}, true, {}},
      {{"-once", "-once=false"}, false, {}},
      {{"-once=0"}, false, {}},
      {{"-once", "false"}, true, {"false"}},
      {{"-once", "-url", "x"}, true, {}},
  };
  // In the row with -once and false as two arguments, the switch is set and false is a plain
  // argument that ends the parse. When -once=false comes second it undoes the first.
  for (const auto& c : cases) {
    flagSet fs{"p", {}};
    bool once = false;
    std::string url;
    switchFlag(fs, "once", &once, false, "one job");
    // A text flag beside the switch shows that parsing carries on normally after it.
    textFlag(fs, "url", &url, "", "control plane URL");
    flagOutcome o = parseFlagArgs(fs, c.args);
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_FALSE(o.exit) << line << o.stderrText;
    EXPECT_EQ(once, c.on) << line;
    EXPECT_EQ(o.rest, c.rest) << line;
  }

  flagSet fs{"p", {}};
  bool once = false, on = true;
  switchFlag(fs, "once", &once, false, "one job");
  switchFlag(fs, "on", &on, true, "on by default");
  // The two defaults differ so that one listing shows both cases: true is printed, false is left
  // out. The name on sorts before once because it is a prefix of it.
  const std::string listing = "Usage of p:\n  -on\n    \ton by default (default true)\n  -once\n    \tone job\n";
  EXPECT_EQ(usageText(fs), listing);
  flagOutcome bad = parseFlagArgs(fs, {"-once=yes"});
  EXPECT_TRUE(bad.exit);
  EXPECT_EQ(bad.exitCode, 2);
  // Switches have their own wording: invalid boolean value, and no word flag before the name.
  EXPECT_EQ(bad.stderrText, "invalid boolean value \"yes\" for -once: parse error\n" + listing);
}

}  // namespace
}  // namespace fx
