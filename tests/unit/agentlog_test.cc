/*
 * Checks the shape of agent log lines as they reach descriptor 2, and that a fatal stop prints its
 * message and exits with status 1.
 */
#include "platform/service/agentlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/files/files.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

TEST(AgentLogTest, StampedLinesOnStandardError) {
  const test::tempDir dir("fx-log-");
  std::string file = dir.path + "/log";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error, so that it is back in place before the checks below report
  // anything.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  agentLog("hello world");
  agentLog("ends in a line feed\n");
  // An empty message still gives a stamp and a line feed.
  agentLog("");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::string got;
  ASSERT_OK(readFile(file, got));
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(
      std::regex_match(got, std::regex(stamp + "hello world\n" + stamp + "ends in a line feed\n" + stamp + "\n")))
      << got;
}

TEST(AgentLogDeathTest, FatalStopExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatalStop("cannot go on"), testing::ExitedWithCode(1), "cannot go on");
}

}  // namespace
}  // namespace fx
