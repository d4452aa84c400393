// The agent log on Windows: stamped lines through the standard-error handle.
#include "platform/service/agentlog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace fx {
namespace {

// Points the process's standard-error handle at a temporary file, logs three messages, restores
// the handle and matches everything the file received. It passes only if agentLog writes to the
// handle set at that moment.
TEST(WinAgentLogTest, StampedLinesOnStandardError) {
  wchar_t dir[MAX_PATH + 1], file[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(::GetTempFileNameW(dir, L"fxl", 0, file), 0u);
  HANDLE h = ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, h);
  agentLog("hello world");
  agentLog("ends in a line feed\n");
  agentLog("");
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char buf[4096];
  DWORD got = 0;
  ::ReadFile(h, buf, sizeof buf, &got, nullptr);
  ::CloseHandle(h);
  ::DeleteFileW(file);
  std::string text(buf, got);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // regex_match must cover the whole text, so a second line feed after the message that brings its
  // own, or no stamped line for the empty message, fails.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(stamp + "hello world\n" + stamp + "ends in a line feed\n" + stamp + "\n")))
      << text;
}

}  // namespace
}  // namespace fx
