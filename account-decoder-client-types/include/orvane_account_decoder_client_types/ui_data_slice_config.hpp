#pragma once
// A window into an account's data that a read may ask for.
#include <cstdint>
#include <optional>

#include "platform/json/value.hpp"

namespace orvane_account_decoder_client_types {

struct UiDataSliceConfig {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const UiDataSliceConfig&, const UiDataSliceConfig&) = default;
};

// {"offset": n, "length": n}, or null.
platform::json::Value write_json(const std::optional<UiDataSliceConfig>& slice);

}  // namespace orvane_account_decoder_client_types
