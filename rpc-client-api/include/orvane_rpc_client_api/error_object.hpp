#pragma once
// The JSON-RPC error object of a node's answer.
#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::error_object {

// "code" and "message" are required; other members (such as "data") are not read here.
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;

  friend bool operator==(const RpcErrorObject&, const RpcErrorObject&) = default;
};

std::string debug_form(const RpcErrorObject& object);

// "struct RpcErrorObject" / "struct RpcErrorObject with 2 elements".
platform::Result<RpcErrorObject> read_json(platform::json::Tag<RpcErrorObject>, const platform::json::Value& v,
                                           const platform::json::Context& ctx);

}  // namespace orvane_rpc_client_api::error_object
