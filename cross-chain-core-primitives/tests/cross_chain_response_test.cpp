/*
 * Checks that each response name reads from JSON both as a bare string and as a map with that
 * single key and a null value. It also checks that every other shape is refused with a fixed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "orvane_cross_chain_core_primitives/rpc/request.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"

namespace {

using orvane_cross_chain_core_primitives::rpc::request::CrossChainResponse;

// Every input here is valid JSON, so parsing must succeed and any refusal can come only from the
// read step.
platform::Result<CrossChainResponse> read_text(const std::string& text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return platform::json::read<CrossChainResponse>(*value);
}

TEST(CrossChainResponse, ReadsEveryNameAsStringOrSingleKeyMap) {
  const std::pair<const char*, CrossChainResponse> cases[] = {
      {"Submitted", CrossChainResponse::Submitted},         {"ValidationFailed", CrossChainResponse::ValidationFailed},
      {"Duplicate", CrossChainResponse::Duplicate},         {"InvalidFormat", CrossChainResponse::InvalidFormat},
      {"InternalError", CrossChainResponse::InternalError}, {"CantProcess", CrossChainResponse::CantProcess},
  };
  for (const auto& [name, expected] : cases) {
    const std::string quoted = std::string("\"") + name + "\"";
    auto bare = read_text(quoted);
    ASSERT_TRUE(bare.has_value()) << name << ": " << bare.error().text();
    EXPECT_EQ(*bare, expected);
    // The map spelling {"Name":null} is the second accepted form; its value must be null.
    auto map = read_text("{" + quoted + ":null}");
    ASSERT_TRUE(map.has_value()) << name << ": " << map.error().text();
    EXPECT_EQ(*map, expected);
    // The debug form gives back the same name that was read.
    EXPECT_EQ(platform::debug(expected), name);
  }
}

TEST(CrossChainResponse, RefusalTexts) {
  // Names compare exactly, so "submitted" is an unknown variant. A map needs exactly one key with
  // a null value, so an empty map, two keys, or a value of 1 or {} each fail with their own text;
  // other JSON types fail as "expected string or map".
  const std::pair<const char*, const char*> cases[] = {
      {R"("submitted")",
       "unknown variant `submitted`, expected one of `Submitted`, `ValidationFailed`, `Duplicate`, "
       "`InvalidFormat`, `InternalError`, `CantProcess`"},
      {R"({"Pending":null})",
       "unknown variant `Pending`, expected one of `Submitted`, `ValidationFailed`, `Duplicate`, "
       "`InvalidFormat`, `InternalError`, `CantProcess`"},
      {"null", "invalid type: null, expected string or map"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"(["Submitted"])", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Submitted":null,"Duplicate":null})", "invalid value: map, expected map with a single key"},
      {R"({"Submitted":1})", "invalid type: integer `1`, expected unit"},
      {R"({"Submitted":{}})", "invalid type: map, expected unit"},
  };
  for (const auto& [json, text] : cases) {
    auto r = read_text(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error().text(), text) << json;
  }
}

}  // namespace
