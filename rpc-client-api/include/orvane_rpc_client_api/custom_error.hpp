#pragma once
// Data that nodes attach to their own error codes.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::custom_error {

// The data of error -32005 (node unhealthy).
struct NodeUnhealthyErrorData {
  std::optional<std::uint64_t> num_slots_behind;  // "numSlotsBehind"

  friend bool operator==(const NodeUnhealthyErrorData&, const NodeUnhealthyErrorData&) = default;
};

std::string debug_form(const NodeUnhealthyErrorData& data);

// "struct NodeUnhealthyErrorData" / "struct NodeUnhealthyErrorData with 1 element".
platform::Result<NodeUnhealthyErrorData> read_json(platform::json::Tag<NodeUnhealthyErrorData>,
                                                   const platform::json::Value& v, const platform::json::Context& ctx);

}  // namespace orvane_rpc_client_api::custom_error
