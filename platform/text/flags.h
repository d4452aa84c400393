// The command-line option parser: text, duration and switch options, a usage listing, fixed exit
// statuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/duration.h"

namespace fx {

struct flagDef {
  std::string name;
  std::string usage;
  bool isDuration = false;
  bool isSwitch = false;            // takes no value of its own: -name, or -name=true / -name=false
  std::string* textOut = nullptr;   // bound field of a text option
  duration* durationOut = nullptr;  // bound field of a duration option
  bool* switchOut = nullptr;        // bound field of a switch
  std::string textDefault;          // effective default, shown in the listing unless empty
  duration durationDefault{0};
  bool switchDefault = false;
  bool showDefault = true;    // false: the listing never shows a default
  bool positiveOnly = false;  // a duration option that refuses zero and negative values
};

struct flagSet {
  std::string program;  // the program's name as invoked, for "Usage of %s:"
  std::vector<flagDef> defs;
};

// Declares a text option, sets *out to def.
void textFlag(flagSet& fs, std::string name, std::string* out, std::string def, std::string usage,
              bool showDefault = true);
// Declares a duration option, sets *out to def. With positiveOnly, a value of zero or less is an
// option error like a value that does not parse, with the cause "must be positive".
void durationFlag(flagSet& fs, std::string name, duration* out, duration def, std::string usage,
                  bool positiveOnly = false);
// Declares a switch, sets *out to def. Given alone it sets true; "=true", "=false", "=1", "=0" (and
// the other spellings of parseSwitchValue) set that value; it never takes the next argument.
void switchFlag(flagSet& fs, std::string name, bool* out, bool def, std::string usage);
// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False"; false for any
// other text.
bool parseSwitchValue(std::string_view text, bool& out);

// What parsing decided. When exit is true the caller writes stderrText to standard error and ends the
// process with exitCode (0 after a help request, 2 after an option error). Otherwise the bound fields
// hold the parsed values and rest holds the arguments after the point where parsing stopped.
struct flagOutcome {
  bool exit = false;
  int exitCode = 0;
  std::string stderrText;
  std::vector<std::string> rest;
};

// Parses args (without the program's name). Pure: writes nothing, exits nowhere.
flagOutcome parseFlagArgs(flagSet& fs, const std::vector<std::string>& args);

// The usage listing, byte for byte, ending in a line feed.
std::string usageText(const flagSet& fs);

}  // namespace fx
