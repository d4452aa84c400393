// Variables of the test process set for the life of a record: at its end each gets back the value
// it had before (or is removed again). Built on the platform layer, so the Windows tests use it too.
// Only while no other thread reads the environment.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/env.h"

namespace fx::test {

struct scopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;  // in the order first set

  scopedEnv() = default;
  scopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;
  ~scopedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      const error e = setProcessEnv(it->first, it->second);
      EXPECT_FALSE(e) << e.text;
    }
  }

  // Sets name to value, or removes it when value is nothing.
  void set(const std::string& name, const std::optional<std::string>& value) {
    bool known = false;
    for (const auto& s : saved) known |= s.first == name;
    if (!known) saved.emplace_back(name, getEnv(name));
    const error e = setProcessEnv(name, value);
    EXPECT_FALSE(e) << e.text;
  }
};

}  // namespace fx::test
