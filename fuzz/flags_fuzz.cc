// The agent's command line: the input cut at NULs gives the arguments, parsed against the agent's
// nine options. Properties: an exit has status 0 or 2 and a text; parsing is pure; what is left
// unparsed is a tail of the arguments.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "plane/settings.h"
#include "platform/text/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fx::fuzz::splitAtNul(fx::fuzz::asText(data, size));
  if (!args.empty() && args.back().empty()) args.pop_back();  // a trailing NUL ends the last argument

  auto noEnv = [](const std::string&, const std::string& def) { return def; };
  fx::flagsResult r = fx::parseFlagsFrom("ferrolux-agent", args, noEnv, "host", "/home/agent");
  if (r.exit) {
    fx::fuzz::require(r.exitCode == 0 || r.exitCode == 2, "exit status is 0 or 2");
    fx::fuzz::require(!r.stderrText.empty(), "an exit says why");
  }

  // The bare parser with the same options, run twice: it is pure, so both runs agree.
  auto once = [&](fx::flagOutcome& out) {
    std::string text[8];
    fx::duration d{0};
    fx::flagSet fs;
    fs.program = "ferrolux-agent";
    const char* names[] = {"url", "name", "labels", "registration-token", "state-dir", "executor", "memory", "cpus"};
    for (int i = 0; i < 8; i++) fx::textFlag(fs, names[i], &text[i], "", "an option");
    fx::durationFlag(fs, "step-timeout", &d, std::chrono::minutes(30), "max duration per step");
    out = fx::parseFlagArgs(fs, args);
    std::string all;
    for (auto& t : text) all += t + '\0';
    return all + fx::formatDuration(d);
  };
  fx::flagOutcome a, b;
  std::string va = once(a), vb = once(b);
  fx::fuzz::require(va == vb && a.exit == b.exit && a.exitCode == b.exitCode && a.stderrText == b.stderrText &&
                        a.rest == b.rest,
                    "parsing is deterministic");
  fx::fuzz::require(a.rest.size() <= args.size(), "rest is a tail of the arguments");
  if (!a.exit) {
    for (size_t i = 0; i < a.rest.size(); i++) {
      fx::fuzz::require(a.rest[i] == args[args.size() - a.rest.size() + i], "rest is a tail of the arguments");
    }
  }
  return 0;
}
