// The patterns that a job's branch, repository URL and commit must pass before git runs.
#include <re2/re2.h>

#include "job/checkout.h"

namespace fx {
namespace {

const RE2& refRe() {
  static const RE2 re("^[A-Za-z0-9._/-]{1,200}$");
  return re;
}

const RE2& shaRe() {
  static const RE2 re("^[0-9a-fA-F]{7,40}$");
  return re;
}

// Compiled with the program's start rather than at the first job.
[[maybe_unused]] const bool patternsReady = (refRe(), shaRe(), true);

}  // namespace

bool safeBranchName(std::string_view branch) {
  if (!RE2::FullMatch(re2::StringPiece(branch.data(), branch.size()), refRe())) return false;
  if (branch.front() == '-') return false;
  return branch.find("..") == std::string_view::npos;
}

bool safeRepoURL(std::string_view url) {
  if (!url.empty() && url.front() == '-') return false;
  return url.find_first_of(" \t\n") == std::string_view::npos;
}

bool pinnableCommit(std::string_view commitSha) {
  return RE2::FullMatch(re2::StringPiece(commitSha.data(), commitSha.size()), shaRe());
}

}  // namespace fx
