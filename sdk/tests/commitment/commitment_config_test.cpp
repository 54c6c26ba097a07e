/*
 * Checks the JSON and debug output of commitment configs: each level on its own, merged as one
 * member of a larger request object, and as an optional level.
 */
#include "orvane_sdk/commitment_config.hpp"

#include <gtest/gtest.h>

#include "platform/debug.hpp"

namespace {

using namespace orvane_sdk::commitment_config;
using platform::json::Value;

TEST(CommitmentConfig, WritesEachLevelOnItsOwn) {
  EXPECT_EQ(platform::json::dump(write_json(CommitmentConfig::finalized())), R"({"commitment":"finalized"})");
  EXPECT_EQ(platform::json::dump(write_json(CommitmentConfig::confirmed())), R"({"commitment":"confirmed"})");
  EXPECT_EQ(platform::json::dump(write_json(CommitmentConfig::processed())), R"({"commitment":"processed"})");
  // A default-constructed config must equal finalized.
  EXPECT_EQ(CommitmentConfig{}, CommitmentConfig::finalized());
}

TEST(CommitmentConfig, MergesIntoAConfigurationOnlyWhenSet) {
  Value config = Value::object();
  config["encoding"] = nullptr;
  write_member(config, CommitmentConfig::confirmed());
  config["minContextSlot"] = nullptr;
  // write_member appends after the existing members, so key order follows insertion.
  EXPECT_EQ(platform::json::dump(config), R"({"encoding":null,"commitment":"confirmed","minContextSlot":null})");

  Value without = Value::object();
  // An empty optional must leave the object untouched rather than write a null member.
  write_member(without, std::nullopt);
  EXPECT_EQ(platform::json::dump(without), "{}");
}

TEST(CommitmentConfig, OptionalLevelIsTextOrNull) {
  // Unlike write_member, write_json of an empty optional produces a JSON null.
  EXPECT_EQ(platform::json::dump(write_json(std::optional<CommitmentLevel>())), "null");
  EXPECT_EQ(platform::json::dump(write_json(std::optional(CommitmentLevel::Processed))), R"("processed")");
}

TEST(CommitmentConfig, DebugFormNamesTheLevel) {
  EXPECT_EQ(platform::debug(CommitmentConfig::confirmed()), "CommitmentConfig { commitment: Confirmed }");
  EXPECT_EQ(platform::debug(std::optional(CommitmentLevel::Processed)), "Some(Processed)");
}

}  // namespace
