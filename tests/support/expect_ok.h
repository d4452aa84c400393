// EXPECT_OK(e) / ASSERT_OK(e): the expression is an fx::error that must not have failed; when it has,
// the failure prints the expression and the error's text.
#pragma once

#include <gtest/gtest.h>

#include "platform/text/error.h"

namespace fx::test {

inline ::testing::AssertionResult isOk(const char* expr, const error& e) {
  if (!e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << e.text;
}

}  // namespace fx::test

#define EXPECT_OK(e) EXPECT_PRED_FORMAT1(::fx::test::isOk, e)
#define ASSERT_OK(e) ASSERT_PRED_FORMAT1(::fx::test::isOk, e)
