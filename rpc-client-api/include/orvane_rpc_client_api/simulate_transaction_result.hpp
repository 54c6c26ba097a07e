#pragma once
// The preflight run of a refused transaction, carried as the data of error -32002.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_account_decoder_client_types/ui_account.hpp"
#include "orvane_rpc_client_api/response.hpp"
#include "orvane_transaction_error/transaction_error.hpp"
#include "orvane_transaction_status_client_types/status_meta.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::response {

// Every field optional; an absent key and null both read as none.
struct RpcSimulateTransactionResult {
  std::optional<orvane_transaction_error::TransactionError> err;
  std::optional<std::vector<std::string>> logs;
  std::optional<std::vector<std::optional<orvane_account_decoder_client_types::UiAccount>>> accounts;
  std::optional<std::uint64_t> units_consumed;
  std::optional<orvane_transaction_status_client_types::UiTransactionReturnData> return_data;
  std::optional<std::vector<orvane_transaction_status_client_types::UiInnerInstructions>> inner_instructions;
  std::optional<RpcBlockhash> replacement_blockhash;

  friend bool operator==(const RpcSimulateTransactionResult&, const RpcSimulateTransactionResult&) = default;
};

// "RpcSimulateTransactionResult { err: None, logs: Some([\"..\"]), ... }", fields in order.
std::string debug_form(const RpcSimulateTransactionResult& result);

// "struct RpcSimulateTransactionResult" / "... with 7 elements".
platform::Result<RpcSimulateTransactionResult> read_json(platform::json::Tag<RpcSimulateTransactionResult>,
                                                         const platform::json::Value& v,
                                                         const platform::json::Context& ctx);

}  // namespace orvane_rpc_client_api::response
