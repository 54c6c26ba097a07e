/*
 * Converts a CommitmentLevel to its lowercase wire text and to its capitalized debug name, and
 * writes a commitment config as JSON. write_json of a whole config starts from an empty object and
 * lets write_member add the "commitment" member, so a standalone config and a config merged into a
 * larger request object get the same member.
 */
#include "orvane_sdk/commitment_config.hpp"

#include "platform/debug.hpp"

namespace orvane_sdk::commitment_config {

std::string_view to_str(CommitmentLevel level) {
  switch (level) {
    case CommitmentLevel::Processed: return "processed";
    case CommitmentLevel::Confirmed: return "confirmed";
    case CommitmentLevel::Finalized: return "finalized";
  }
  // Reached only when `level` holds none of the three enumerators, for example after a cast from
  // an out-of-range integer; such a value is written as "finalized".
  return "finalized";
}

std::string debug_form(CommitmentLevel level) {
  switch (level) {
    case CommitmentLevel::Processed: return "Processed";
    case CommitmentLevel::Confirmed: return "Confirmed";
    case CommitmentLevel::Finalized: return "Finalized";
  }
  // The same fallback as to_str: a value outside the three enumerators prints as "Finalized".
  return "Finalized";
}

std::string debug_form(const CommitmentConfig& config) {
  return platform::DebugRecord("CommitmentConfig").field("commitment", config.commitment).finish();
}

platform::json::Value write_json(CommitmentLevel level) { return platform::json::Value(std::string(to_str(level))); }

// An absent level becomes JSON null rather than being left out.
platform::json::Value write_json(const std::optional<CommitmentLevel>& level) {
  if (!level) return platform::json::Value(nullptr);
  return write_json(*level);
}

platform::json::Value write_json(const CommitmentConfig& config) {
  platform::json::Value object = platform::json::Value::object();
  write_member(object, config);
  return object;
}

// An absent config adds nothing, so the object keeps only the members it already had.
void write_member(platform::json::Value& object, const std::optional<CommitmentConfig>& config) {
  if (config) object["commitment"] = write_json(config->commitment);
}

}  // namespace orvane_sdk::commitment_config
