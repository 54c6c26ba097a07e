#pragma once
// The answer of the cross-chain submission methods.
#include <string>

#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_cross_chain_core_primitives::rpc::request {

// Only Submitted means the node took the completion; every other value is a refusal.
enum class CrossChainResponse {
  Submitted,
  ValidationFailed,
  Duplicate,
  InvalidFormat,
  InternalError,
  CantProcess,
};

// The value name, e.g. "Submitted".
std::string debug_form(CrossChainResponse response);

// A unit enumeration of the six names, compared exactly.
platform::Result<CrossChainResponse> read_json(platform::json::Tag<CrossChainResponse>, const platform::json::Value& v,
                                               const platform::json::Context& ctx);

}  // namespace orvane_cross_chain_core_primitives::rpc::request
