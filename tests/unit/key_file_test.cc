/*
 * Pins down how keyFileContent trims a key's two ends.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>

namespace fx {
namespace {

TEST(KeyFileTest, TrimmedWithOneLineFeed) {
  // Inner CR LF pairs stay; the last becomes a bare line feed.
  EXPECT_EQ(keyFileContent("\r\n\n-----BEGIN KEY-----\r\nabc\r\n-----END KEY-----\r\n"),
            "-----BEGIN KEY-----\r\nabc\r\n-----END KEY-----\n");
  EXPECT_EQ(keyFileContent("  key\n\n\n"), "key\n");
}

}  // namespace
}  // namespace fx
