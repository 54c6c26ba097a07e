#pragma once
// The version of a looked-up transaction: "legacy" or a version number.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "platform/json/read.hpp"

namespace orvane_sdk::transaction::versioned {

// Its only text is "legacy".
enum class Legacy { Legacy };

struct TransactionVersion {
  // Untagged: `Legacy` is tried before the number.
  std::variant<Legacy, std::uint8_t> value;

  static TransactionVersion legacy() { return {Legacy::Legacy}; }
  static TransactionVersion number(std::uint8_t n) { return {n}; }

  friend bool operator==(const TransactionVersion&, const TransactionVersion&) = default;
};

// The only error that leaves is "data did not match any variant of untagged enum TransactionVersion".
platform::Result<TransactionVersion> read_json(platform::json::Tag<TransactionVersion>, const platform::json::Value& v,
                                               const platform::json::Context& ctx);

}  // namespace orvane_sdk::transaction::versioned
