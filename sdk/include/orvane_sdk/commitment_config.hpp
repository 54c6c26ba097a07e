#pragma once
// The commitment of a request, as request configurations write it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace orvane_sdk::commitment_config {

enum class CommitmentLevel { Processed, Confirmed, Finalized };

// "processed", "confirmed", "finalized".
std::string_view to_str(CommitmentLevel level);
// "Processed", "Confirmed", "Finalized".
std::string debug_form(CommitmentLevel level);

struct CommitmentConfig {
  CommitmentLevel commitment = CommitmentLevel::Finalized;

  static CommitmentConfig processed() { return {CommitmentLevel::Processed}; }
  static CommitmentConfig confirmed() { return {CommitmentLevel::Confirmed}; }
  static CommitmentConfig finalized() { return {CommitmentLevel::Finalized}; }

  friend bool operator==(const CommitmentConfig&, const CommitmentConfig&) = default;
};

// "CommitmentConfig { commitment: Finalized }".
std::string debug_form(const CommitmentConfig& config);

// The level text.
platform::json::Value write_json(CommitmentLevel level);
// The level text, or null.
platform::json::Value write_json(const std::optional<CommitmentLevel>& level);
// {"commitment": level text}, the form of a commitment standing on its own.
platform::json::Value write_json(const CommitmentConfig& config);
// A configuration's own commitment: the member "commitment" added to `object` when one is set,
// nothing otherwise.
void write_member(platform::json::Value& object, const std::optional<CommitmentConfig>& config);

}  // namespace orvane_sdk::commitment_config
