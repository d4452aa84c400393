// Texts that other programs parse: a path inside an OpenSSH option value, a word of a POSIX shell
// command, a field of docker's --mount option. Pure functions, so every host tests every style.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/paths.h"

namespace fx {

// OpenSSH reads a file name (of -i, of IdentityFile, of UserKnownHostsFile) through more
// expansions: a leading "~" names a home directory, and "%x" tokens and "${NAME}" variables are
// replaced. sshFileName keeps a name literal where that can be done: a leading "~" gets "./" in front
// and "%" becomes "%%" (OpenSSH's literal percent in an option value).
std::string sshFileName(std::string_view path);
// The same for the file of -i, which ssh looks for before it expands the name, so that "%%" would
// name another file: only the leading "~" is mended.
std::string sshIdentityArg(std::string_view path);
// What of path no file name that ssh receives can carry literally: "${" (there is no literal form),
// "%" (none in -i), or "" when nothing.
std::string sshUnquotableIn(std::string_view path);

// An option value as OpenSSH splits it (ssh -o KEY=VALUE, ssh_config lines): left as it is unless it
// holds a blank, a tab, '"', '\'' or '\\', begins with '#', or begins or ends with a line feed, a
// carriage return or a form feed; otherwise in double quotes, with '\\' and '"' escaped by a backslash.
std::string sshOptionValue(std::string_view value);
// keyword "=" and path as an option value that names a file: sshOptionValue(sshFileName(path)).
std::string sshFileOption(std::string_view keyword, std::string_view path);

// One word of a POSIX shell command line: left as it is when non-empty and made only of ASCII letters,
// digits and "@%+=:,./_-"; otherwise in single quotes, each "'" written as '\''.
std::string posixShellQuote(std::string_view word);
// The words, each quoted as above, joined by blanks.
std::string posixShellCommand(const std::vector<std::string>& words);

// One field of docker's --mount option, which docker reads as a line of comma-separated values: in
// double quotes, with '"' doubled, when it holds ',', '"', a line feed or a carriage return, or begins
// with a blank; otherwise as it is.
std::string dockerMountField(std::string_view field);
// Whether docker's "-v SOURCE:TARGET" can carry hostPath as its source: not when the path holds a ':'
// past a Windows drive name ("C:").
bool dockerVolumeCarries(pathStyle st, std::string_view hostPath);
// The docker run arguments that bind hostPath onto target in the container: "-v" "SOURCE:TARGET"
// when that form carries the path, else "--mount" "type=bind,source=SOURCE,target=TARGET" with the
// fields quoted as above.
std::vector<std::string> dockerBindArgs(pathStyle st, std::string_view hostPath, std::string_view target);

// Windows command-line quoting, as a pure function so that it is tested on every host.
// One argument in the standard Windows quoting (the rules CommandLineToArgvW and the C runtime read):
// left as it is when non-empty and free of blanks, tabs, line feeds, vertical tabs and double quotes;
// otherwise in double quotes, backslashes doubled before a quote and at the end, quotes escaped.
std::string windowsQuoteArg(std::string_view arg);
// The program and its arguments joined by blanks, each quoted as above.
std::string windowsCommandLine(const std::vector<std::string>& argv);
// The reading side of the same rules (CommandLineToArgvW's), for tests and round trips.
std::vector<std::string> windowsSplitCommandLine(std::string_view cmdline);

}  // namespace fx
