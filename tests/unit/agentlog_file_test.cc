// The agent log's file (service mode): appended, owner-only, rotated to ".1" at the size limit.
#include "platform/service/agentlog_file.h"

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/service/agentlog.h"
#include "platform/text/paths.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

// A temporary directory; the agent log stops writing to a file in it at the end of the test.
struct logDir {
  test::tempDir t{"fx-logfile-"};
  ~logDir() { closeAgentLogFile(); }
  std::string path(const std::string& name) const { return t / name; }
  std::string text(const std::string& name) const {
    std::string s;
    EXPECT_OK(readFile(path(name), s));
    return s;
  }
};

TEST(AgentLogFileTest, AppendsToWhatIsThere) {
  logDir d;
  ASSERT_OK(writeFile(d.path("agent.log"), "earlier\n", 0600));
  ASSERT_OK(openAgentLogFile(d.path("agent.log")));
  writeAgentLogFile("one\n");
  agentLog("two");  // through the agent log itself
  closeAgentLogFile();
  writeAgentLogFile("not written\n");
  std::string got = d.text("agent.log");
  EXPECT_EQ(got.rfind("earlier\none\n", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "two\n") << got;
  EXPECT_EQ(got.find("not written"), std::string::npos);
  EXPECT_FALSE(pathExists(d.path("agent.log.1")));
}

TEST(AgentLogFileTest, RotatesWhenTheNextLineWouldPassTheLimit) {
  logDir d;
  ASSERT_OK(writeFile(d.path("agent.log.1"), "the oldest\n", 0600));
  ASSERT_OK(openAgentLogFile(d.path("agent.log")));
  const std::string line(1023, 'x');
  const std::int64_t lines = agentLogFileLimit / 1024;  // exactly the limit
  for (std::int64_t i = 0; i < lines; i++) writeAgentLogFile(line + "\n");
  fileStatus st;
  ASSERT_OK(statPath(d.path("agent.log"), st));
  EXPECT_EQ(st.size, agentLogFileLimit);
  EXPECT_EQ(d.text("agent.log.1"), "the oldest\n");  // not yet: the limit itself is allowed
  writeAgentLogFile("the next line\n");
  EXPECT_EQ(d.text("agent.log"), "the next line\n");
  ASSERT_OK(statPath(d.path("agent.log"), st));
  // Owner-only (on Windows a DACL for the current user only, which the mode bits do not show).
  if (hostPathStyle() == pathStyle::posix) {
    EXPECT_EQ(st.mode & 0777, 0600u);
  }
  ASSERT_OK(statPath(d.path("agent.log.1"), st));
  EXPECT_EQ(st.size, agentLogFileLimit);  // the older file replaced
}

TEST(AgentLogFileTest, RefusesAFolderInItsPlace) {
  logDir d;
  ASSERT_OK(makeDirs(d.path("agent.log"), 0700));
  EXPECT_TRUE(openAgentLogFile(d.path("agent.log")));
}

}  // namespace
}  // namespace fx
