/*
 * Turns the three request configurations into the JSON objects sent as RPC parameters, and into
 * debug strings. Each write_json starts from an empty object and sets its members one by one.
 * Plain optionals go through or_null, transaction encodings through encoding_json, and the
 * commitment member is handed to write_member. The debug forms list fields in declaration order
 * under their C++ names.
 */
#include "orvane_rpc_client_api/config.hpp"

#include "platform/debug.hpp"

namespace orvane_rpc_client_api::config {

namespace {

using platform::json::Value;

template <typename T>
Value or_null(const std::optional<T>& v) {
  // A present value goes through Value's own constructor, so min_context_slot = 5 writes 5 and
  // none writes null.
  return v ? Value(*v) : Value(nullptr);
}

Value encoding_json(const std::optional<orvane_transaction_status_client_types::UiTransactionEncoding>& e) {
  // The transaction encoding needs its own writer rather than Value's constructor; none becomes
  // null.
  return e ? orvane_transaction_status_client_types::write_json(*e) : Value(nullptr);
}

}  // namespace

Value write_json(const RpcAccountInfoConfig& config) {
  Value out = Value::object();
  out["encoding"] = orvane_account_decoder_client_types::write_json(config.encoding);
  out["dataSlice"] = orvane_account_decoder_client_types::write_json(config.data_slice);
  // write_member writes into out itself instead of returning a value, so it decides whether the
  // member appears at all.
  orvane_sdk::commitment_config::write_member(out, config.commitment);
  out["minContextSlot"] = or_null(config.min_context_slot);
  return out;
}

Value write_json(const RpcTransactionConfig& config) {
  Value out = Value::object();
  out["encoding"] = encoding_json(config.encoding);
  orvane_sdk::commitment_config::write_member(out, config.commitment);
  out["maxSupportedTransactionVersion"] = or_null(config.max_supported_transaction_version);
  return out;
}

Value write_json(const RpcSendTransactionConfig& config) {
  Value out = Value::object();
  // A plain bool, so this member is always true or false and never null.
  out["skipPreflight"] = config.skip_preflight;
  // Only a commitment level is stored here, written through the optional-taking write_json of
  // commitment_config.
  out["preflightCommitment"] = orvane_sdk::commitment_config::write_json(config.preflight_commitment);
  out["encoding"] = encoding_json(config.encoding);
  out["maxRetries"] = or_null(config.max_retries);
  out["minContextSlot"] = or_null(config.min_context_slot);
  return out;
}

namespace {
// Built by hand and passed with raw_field: offset 0 and length 32 give Some(UiDataSliceConfig {
// offset: 0, length: 32 }).
std::string slice_debug(const std::optional<orvane_account_decoder_client_types::UiDataSliceConfig>& s) {
  if (!s) return "None";
  return "Some(" +
         platform::DebugRecord("UiDataSliceConfig").field("offset", s->offset).field("length", s->length).finish() +
         ")";
}
}  // namespace

std::string debug_form(const RpcAccountInfoConfig& config) {
  return platform::DebugRecord("RpcAccountInfoConfig")
      .field("encoding", config.encoding)
      .raw_field("data_slice", slice_debug(config.data_slice))
      .field("commitment", config.commitment)
      .field("min_context_slot", config.min_context_slot)
      .finish();
}

std::string debug_form(const RpcTransactionConfig& config) {
  return platform::DebugRecord("RpcTransactionConfig")
      .field("encoding", config.encoding)
      .field("commitment", config.commitment)
      .field("max_supported_transaction_version", config.max_supported_transaction_version)
      .finish();
}

std::string debug_form(const RpcSendTransactionConfig& config) {
  return platform::DebugRecord("RpcSendTransactionConfig")
      .field("skip_preflight", config.skip_preflight)
      .field("preflight_commitment", config.preflight_commitment)
      .field("encoding", config.encoding)
      .field("max_retries", config.max_retries)
      .field("min_context_slot", config.min_context_slot)
      .finish();
}

}  // namespace orvane_rpc_client_api::config
