// The secret leak gate: searches a checked-out tree for credential files and for lines that hold
// credentials. It only reports; the job runner decides what follows from the findings.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plane/records.h"
#include "platform/files/scan_read.h"

namespace fx {

struct secretRule {
  std::string name;  // reported in finding.rule
  std::unique_ptr<RE2> re;
};

// The six rules in the order in which they are tried on a line. Built on first use, read-only after.
const std::vector<secretRule>& secretRules();

// Directory names that the search never enters, at any depth (compared exactly).
inline constexpr std::array<std::string_view, 6> skipDirs = {"node_modules", ".git",  ".next",
                                                             "dist",         "build", "vendor"};
bool isSkipDir(std::string_view name);

inline constexpr std::string_view sensitiveFileRule = "Sensitive file committed";
// ".env", "id_rsa", "id_ed25519", or a name ending in ".pem" or ".key" (exact, case-sensitive).
bool isSensitiveName(std::string_view name);

inline constexpr size_t textSniffSize = 8192;  // a zero byte among these makes a file non-text

// Searches the tree at root: files with a sensitive name give one finding at line 1; the lines of
// other small text files are tried against every rule. Findings come file by file in walk order,
// then by line, then in rule order. Never fails: whatever cannot be read is passed over.
std::vector<finding> scanSecrets(const std::string& root);

// Tries every line of text (one file's content) against the rules and appends the hits for file (its
// relative path, written with forward slashes in the findings). A line ends at "\n"; a "\r" just
// before it is not part of the line. Lines are numbered from 1.
void scanText(std::string_view text, std::string_view file, std::vector<finding>& out);

// Reads the entry (not a directory, listing size within the limit) into r.buf, up to r.cap bytes.
// Only regular files are read. A link is read only when its target resolves inside the root; that
// target's own size must be within the limit too.
scanRead readScanFile(scanReader& r, const walkEntry& e);

// How the line search finds the places where a rule's prefix may begin: 32 bytes at a time where the
// processor has AVX2 (fastest), else 16 at a time (SSE2, every x86-64), else byte by byte. scanText
// takes the fastest; testScanText takes the one given (sse2 and fastest are bytes where the build
// has no SSE2), so that tests can hold each against the plain rules.
enum class scanFilter { fastest, sse2, bytes };
void testScanText(std::string_view text, std::string_view file, std::vector<finding>& out, scanFilter filter);

}  // namespace fx
