#include "platform/service/service.h"

#include <gtest/gtest.h>

#include <string>

namespace fx {
namespace {

// A LocalSystem service without -state-dir keeps its state in LocalSystem's profile, below the
// Windows folder's System32, which 32-bit programs see redirected to SysWOW64: a warning names the
// folder and the advice. Letter case and the kind of separator do not count, as on Windows.
TEST(ServiceTest, StateDirectoryInLocalSystemsProfile) {
  struct tc {
    std::string stateDir;
    bool warned;
  };
  const tc cases[] = {
      {"C:\\Windows\\System32\\config\\systemprofile\\.ferrolux-agent", true},
      {"c:\\windows\\system32\\CONFIG\\SystemProfile\\.ferrolux-agent", true},
      {"C:/Windows/System32/config/systemprofile/.ferrolux-agent", true},
      {"C:\\Windows\\System32\\config\\systemprofile", true},
      {"C:\\Windows\\SysWOW64\\config\\systemprofile\\.ferrolux-agent", true},
      {"C:\\ProgramData\\Ferrolux", false},
      {"C:\\Users\\ferrolux\\.ferrolux-agent", false},
      {"C:\\Windows\\System32\\config\\systemprofile2\\x", false},
      {"D:\\Windows\\System32\\config\\systemprofile\\.ferrolux-agent", false},
      {".ferrolux-agent", false},
  };
  for (const auto& c : cases) {
    const std::string w = systemProfileWarning(c.stateDir, "C:\\Windows");
    EXPECT_EQ(!w.empty(), c.warned) << c.stateDir << ": " << w;
  }
  EXPECT_EQ(systemProfileWarning("C:\\Windows\\System32\\config\\systemprofile\\.ferrolux-agent", "C:\\Windows"),
            "WARNING: the state directory C:\\Windows\\System32\\config\\systemprofile\\.ferrolux-agent is in "
            "LocalSystem's profile (C:\\Windows\\System32\\config\\systemprofile), which 32-bit programs see as "
            "another folder (WOW64 file system redirection): give the agent a state directory of its own, "
            "-state-dir C:\\ProgramData\\Ferrolux (or FERROLUX_STATE_DIR)");
  EXPECT_EQ(systemProfileWarning("C:\\Windows\\System32\\config\\systemprofile\\x", ""), "");
}

}  // namespace
}  // namespace fx
