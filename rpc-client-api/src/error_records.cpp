/*
 * Reads the JSON-RPC error object and the node-unhealthy error data, and prints both as debug
 * records. Each reader fills a default record through a RecordReader, which is given the two
 * expectation texts used in its failure messages. finish() then yields the outcome; on failure its
 * error is passed on and the partly filled record is dropped.
 */
#include "orvane_rpc_client_api/custom_error.hpp"
#include "orvane_rpc_client_api/error_object.hpp"
#include "platform/debug.hpp"
#include "platform/json/record.hpp"

namespace orvane_rpc_client_api {

namespace error_object {

std::string debug_form(const RpcErrorObject& object) {
  return platform::DebugRecord("RpcErrorObject").field("code", object.code).field("message", object.message).finish();
}

platform::Result<RpcErrorObject> read_json(platform::json::Tag<RpcErrorObject>, const platform::json::Value& v,
                                           const platform::json::Context& ctx) {
  RpcErrorObject out;
  platform::json::RecordReader r(v, ctx, "struct RpcErrorObject", "struct RpcErrorObject with 2 elements");
  // Both members are required, so a missing code or message makes finish() fail.
  r.required("code", out.code).required("message", out.message);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

}  // namespace error_object

namespace custom_error {

std::string debug_form(const NodeUnhealthyErrorData& data) {
  return platform::DebugRecord("NodeUnhealthyErrorData").field("num_slots_behind", data.num_slots_behind).finish();
}

platform::Result<NodeUnhealthyErrorData> read_json(platform::json::Tag<NodeUnhealthyErrorData>,
                                                   const platform::json::Value& v, const platform::json::Context& ctx) {
  NodeUnhealthyErrorData out;
  platform::json::RecordReader r(v, ctx, "struct NodeUnhealthyErrorData",
                                 "struct NodeUnhealthyErrorData with 1 element");
  // The single member is optional, so an empty object reads as num_slots_behind none.
  r.optional("numSlotsBehind", out.num_slots_behind);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

}  // namespace custom_error

}  // namespace orvane_rpc_client_api
