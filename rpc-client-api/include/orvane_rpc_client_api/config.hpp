#pragma once
// The configuration records that travel as request parameters. Written, never read back.
#include <cstdint>
#include <optional>
#include <string>

#include "orvane_account_decoder_client_types/ui_account_encoding.hpp"
#include "orvane_account_decoder_client_types/ui_data_slice_config.hpp"
#include "orvane_sdk/commitment_config.hpp"
#include "orvane_transaction_status_client_types/ui_transaction_encoding.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::config {

using orvane_sdk::commitment_config::CommitmentConfig;
using orvane_sdk::commitment_config::CommitmentLevel;

// Parameter of "getAccountInfo".
struct RpcAccountInfoConfig {
  std::optional<orvane_account_decoder_client_types::UiAccountEncoding> encoding;
  std::optional<orvane_account_decoder_client_types::UiDataSliceConfig> data_slice;
  std::optional<CommitmentConfig> commitment;
  std::optional<std::uint64_t> min_context_slot;

  friend bool operator==(const RpcAccountInfoConfig&, const RpcAccountInfoConfig&) = default;
};

// Parameter of "getTransaction".
struct RpcTransactionConfig {
  std::optional<orvane_transaction_status_client_types::UiTransactionEncoding> encoding;
  std::optional<CommitmentConfig> commitment;
  std::optional<std::uint8_t> max_supported_transaction_version;

  friend bool operator==(const RpcTransactionConfig&, const RpcTransactionConfig&) = default;
};

// Parameter of "sendTransaction"; always written with all five members.
struct RpcSendTransactionConfig {
  bool skip_preflight = false;
  std::optional<CommitmentLevel> preflight_commitment;
  std::optional<orvane_transaction_status_client_types::UiTransactionEncoding> encoding;
  std::optional<std::uint64_t> max_retries;
  std::optional<std::uint64_t> min_context_slot;

  friend bool operator==(const RpcSendTransactionConfig&, const RpcSendTransactionConfig&) = default;
};

// {"encoding":..,"dataSlice":..[,"commitment":..],"minContextSlot":..}: absent values are null,
// except the commitment, whose member is left out when none is set.
platform::json::Value write_json(const RpcAccountInfoConfig& config);
// {"encoding":..[,"commitment":..],"maxSupportedTransactionVersion":..}
platform::json::Value write_json(const RpcTransactionConfig& config);
// {"skipPreflight":..,"preflightCommitment":..,"encoding":..,"maxRetries":..,"minContextSlot":..}
platform::json::Value write_json(const RpcSendTransactionConfig& config);

std::string debug_form(const RpcAccountInfoConfig& config);
std::string debug_form(const RpcTransactionConfig& config);
std::string debug_form(const RpcSendTransactionConfig& config);

}  // namespace orvane_rpc_client_api::config
