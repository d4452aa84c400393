// The option parser: "-name value" / "--name=value" syntax, the usage listing and the exit statuses.
#include "platform/text/flags.h"

#include <algorithm>
#include <string_view>

#include "platform/text/text.h"

namespace fx {

namespace {

// Exact, case-sensitive match by linear search. The pointer holds only until the next new
// declaration, which may move the elements of defs.
flagDef* lookup(flagSet& fs, std::string_view name) {
  for (auto& d : fs.defs)
    if (d.name == name) return &d;
  return nullptr;
}

flagDef& declare(flagSet& fs, std::string name) {
  // A second declaration of the same name replaces the first.
  flagDef* d = lookup(fs, name);
  // Growing the vector can move earlier entries, so callers fill in the returned reference at once
  // and don't keep it.
  if (d == nullptr) d = &fs.defs.emplace_back();
  *d = flagDef{};
  d->name = std::move(name);
  return *d;
}

// The message comes first, then the whole listing. Options handled before the bad one have already
// written their bound fields, and nothing here undoes that.
flagOutcome failure(const flagSet& fs, const std::string& message) {
  flagOutcome o;
  o.exit = true;
  o.exitCode = 2;
  o.stderrText = message + "\n" + usageText(fs);
  return o;
}

// Repeats after each line feed the indent that usageText puts before the first line, so the lines
// of a longer usage text align.
std::string indentLines(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

void textFlag(flagSet& fs, std::string name, std::string* out, std::string def, std::string usage, bool showDefault) {
  flagDef& d = declare(fs, std::move(name));
  d.usage = std::move(usage);
  d.textOut = out;
  d.textDefault = def;
  d.showDefault = showDefault;
  // The field gets its default at declaration, so parsing needs no extra step for options that are
  // absent. With a null out the option still parses, but its value is dropped.
  if (out) *out = std::move(def);
}

void durationFlag(flagSet& fs, std::string name, duration* out, duration def, std::string usage, bool positiveOnly) {
  flagDef& d = declare(fs, std::move(name));
  d.usage = std::move(usage);
  d.isDuration = true;
  d.positiveOnly = positiveOnly;
  d.durationOut = out;
  d.durationDefault = def;
  if (out) *out = def;
}

void switchFlag(flagSet& fs, std::string name, bool* out, bool def, std::string usage) {
  flagDef& d = declare(fs, std::move(name));
  d.usage = std::move(usage);
  d.isSwitch = true;
  d.switchOut = out;
  d.switchDefault = def;
  if (out) *out = def;
}

// Leaves out alone when the text is no known spelling.
bool parseSwitchValue(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Goes through args once from left to right, with i at the next unread argument. Values are stored
// as they are met, so the last of a repeated option wins.
flagOutcome parseFlagArgs(flagSet& fs, const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain argument or a lone "-" ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // With the dashes removed, this refuses "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(fs, "bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so "-name=a=b" gives the value "a=b". "-name=" counts as having
    // an empty value and doesn't take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    flagDef* def = lookup(fs, name);
    if (!def) {
      // Reached only when the program declares no option of that name itself, so its own "h" or
      // "help" takes precedence.
      if (name == "h" || name == "help") {
        flagOutcome o;
        o.exit = true;
        o.exitCode = 0;
        o.stderrText = usageText(fs);
        return o;
      }
      return failure(fs, "flag provided but not defined: -" + std::string(name));
    }
    if (def->isSwitch) {
      bool on = true;
      // A bare switch skips the parse and keeps on at true.
      if (hasValue && !parseSwitchValue(value, on))
        return failure(fs, format("invalid boolean value %q for -%s: %v", {value, name, "parse error"}));
      if (def->switchOut) *def->switchOut = on;
      continue;
    }
    // Every other option takes a value; without "=" the next argument is it, whatever it looks like.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return failure(fs, "flag needs an argument: -" + std::string(name));

    if (def->isDuration) {
      duration d{0};
      // An error converts to true when it failed, so this branch is the refusal.
      if (parseDuration(value, d))
        return failure(fs, format("invalid value %q for flag -%s: %v", {value, name, "parse error"}));
      if (def->positiveOnly && d <= duration::zero())
        return failure(fs, format("invalid value %q for flag -%s: %v", {value, name, "must be positive"}));
      if (def->durationOut) *def->durationOut = d;
    } else if (def->textOut) {
      *def->textOut = std::string(value);
    }
  }

  flagOutcome o;
  // For "-name v -- a" i is past the "--" and rest is "a"; a lone "-" or a plain argument stays as
  // the first element of rest.
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string usageText(const flagSet& fs) {
  std::string out = fs.program.empty() ? std::string("Usage:\n") : "Usage of " + fs.program + ":\n";
  // Sorting pointers leaves defs in declaration order and copies no entries.
  std::vector<const flagDef*> sorted;
  sorted.reserve(fs.defs.size());
  for (const auto& d : fs.defs) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const flagDef* a, const flagDef* b) { return a->name < b->name; });

  for (const flagDef* d : sorted) {
    out += "  -" + d->name;
    if (!d->isSwitch) out += d->isDuration ? " duration" : " string";
    out += "\n    \t";
    out += indentLines(d->usage);
    if (d->showDefault) {
      if (d->isSwitch) {
        if (d->switchDefault) out += " (default true)";
      } else if (d->isDuration) {
        // A zero default is left out, as are false and empty text; one of 90 seconds shows as
        // "(default 1m30s)".
        if (d->durationDefault.count() != 0) out += " (default " + formatDuration(d->durationDefault) + ")";
      } else if (!d->textDefault.empty()) {
        out += " (default " + quote(d->textDefault) + ")";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace fx
