#include "support/state_dir_rows.h"

namespace fx::test {

const std::vector<stateDirRow>& stateDirRows() {
  static const std::vector<stateDirRow> rows = {
      // ssh split "spd x/state" at the blank and tried the directory "spd" as a file.
      {"blank", "spd x/state", "spd"},
      {"tab", "t\tab/state", ""},
      {"single-quote", "it's/state", ""},
      {"double-quote", "say \"hi\"/state", ""},
      {"backslash", "back\\slash/state", ""},
      {"dollar-backquote", "$HOME`id`/state", ""},
      {"colon-comma", "co:lon,comma/state", ""},
      {"e-acute", "caf\xc3\xa9/state", ""},
      {"cjk", "\xe7\x8a\xb6\xe6\x80\x81\xe7\x9b\xae\xe5\xbd\x95/state", ""},
      {"long", std::string(100, 'l') + "/" + std::string(100, 'o') + "/" + std::string(100, 'n') + "/state", ""},
  };
  return rows;
}

}  // namespace fx::test
