// The table of state-directory names that the path tests run through: each holds something another
// program reads in its own way.
#pragma once

#include <string>
#include <vector>

namespace fx::test {

struct stateDirRow {
  std::string label;    // a plain word, for folder names and messages
  std::string name;     // the state directory, relative to a fresh folder of its own
  std::string sibling;  // a directory made beside it first ("" when none)
};

// A blank (with a directory named like the part before it), a tab, "'", '"', a backslash, "$" and a
// backquote, ":" and ",", "é", CJK letters, and a path of more than 300 characters.
const std::vector<stateDirRow>& stateDirRows();

}  // namespace fx::test
