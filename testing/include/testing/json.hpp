#pragma once
// JSON fixtures written as text. Needs platform_json, which the test links through its module.
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace poller_testing {

// The value of `text`; a text that does not parse fails the test and gives null.
inline platform::json::Value json(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v) ADD_FAILURE() << "fixture does not parse: " << v.error().text() << "\n" << text;
  return v ? *v : platform::json::Value();
}

}  // namespace poller_testing
