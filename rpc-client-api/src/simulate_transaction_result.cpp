/*
 * Reads and prints the result of a simulated transaction, the record a node also attaches to a
 * preflight failure. All seven keys are optional, so an empty JSON object reads as a default-built
 * result. A nested record that is present must still satisfy its own reader, so missing fields
 * inside it still fail. debug_form lists the seven fields in declaration order.
 */
#include "orvane_rpc_client_api/simulate_transaction_result.hpp"

#include "platform/debug.hpp"
#include "platform/json/record.hpp"

namespace orvane_rpc_client_api::response {

std::string debug_form(const RpcSimulateTransactionResult& result) {
  return platform::DebugRecord("RpcSimulateTransactionResult")
      .field("err", result.err)
      .field("logs", result.logs)
      .field("accounts", result.accounts)
      .field("units_consumed", result.units_consumed)
      .field("return_data", result.return_data)
      .field("inner_instructions", result.inner_instructions)
      .field("replacement_blockhash", result.replacement_blockhash)
      .finish();
}

platform::Result<RpcSimulateTransactionResult> read_json(platform::json::Tag<RpcSimulateTransactionResult>,
                                                         const platform::json::Value& v,
                                                         const platform::json::Context& ctx) {
  RpcSimulateTransactionResult out;
  platform::json::RecordReader r(v, ctx, "struct RpcSimulateTransactionResult",
                                 "struct RpcSimulateTransactionResult with 7 elements");
  // Keys outside these seven, such as a newer field, are skipped, as the tests check.
  r.optional("err", out.err)
      .optional("logs", out.logs)
      .optional("accounts", out.accounts)
      .optional("unitsConsumed", out.units_consumed)
      .optional("returnData", out.return_data)
      .optional("innerInstructions", out.inner_instructions)
      .optional("replacementBlockhash", out.replacement_blockhash);
  // A failure anywhere, including inside a nested record, is returned as is.
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

}  // namespace orvane_rpc_client_api::response
