/*
 * Wraps node methods as coroutines over an RpcClient taken by value; each builds a JSON params
 * array, makes one call and reshapes the answer. Account lookups use the held path, so the answer
 * stays in the budget until it has been read. The cross-chain submissions share submit, which
 * unwraps a context-and-value response. Transaction submission fills config defaults, encodes the
 * transaction, and compares the returned signature with the transaction's own.
 */
#include <string>
#include <utility>

#include "orvane_account_decoder_client_types/ui_account.hpp"
#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "orvane_rpc_client_api/request.hpp"
#include "platform/debug.hpp"
#include "platform/http/answer_parse.hpp"
#include "platform/log.hpp"

namespace orvane_rpc_client::nonblocking::rpc_client {

namespace {

using orvane_rpc_client_api::config::RpcAccountInfoConfig;
using orvane_rpc_client_api::config::RpcSendTransactionConfig;
using orvane_rpc_client_api::config::RpcTransactionConfig;
using orvane_rpc_client_api::request::RpcError;
using orvane_rpc_client_api::request::RpcResponseErrorData;
using orvane_rpc_client_api::response::RpcBlockhash;
using orvane_rpc_client_api::response::RpcContactInfo;
using orvane_transaction_status_client_types::UiTransactionEncoding;
using platform::json::Value;
using Kind = RpcRequest::Kind;
using AccountResponse = Response<std::optional<orvane_account::Account>>;

// Puts the cause, when one is given, after the key: "AccountNotFound: pubkey=<key>: <cause>".
client_error::Error account_not_found(const orvane_pubkey::Pubkey& key, const std::string* cause) {
  std::string text = "AccountNotFound: pubkey=" + key.to_string();
  if (cause != nullptr) text += ": " + *cause;
  return client_error::Error(RpcError::for_user(std::move(text)));
}

// The coroutine frame owns the client for the whole call. Errors pass through with the request
// kind that send attached, and only the value is returned, so the context is dropped.
Call<CrossChainResponse> submit(RpcClient client, RpcRequest request, Value params) {
  auto call = client.send<Response<CrossChainResponse>>(std::move(request), std::move(params));
  auto answer = co_await std::move(call);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return answer->value;
}

// The node refused the request: its code and message, then the preflight run's log lines.
void log_response_error(const client_error::Error& error) {
  // Only a node's error response is logged; transport, parse and custom errors return without
  // output.
  const RpcError* rpc = error.kind().rpc_error();
  if (rpc == nullptr) return;
  const auto* response = std::get_if<RpcError::RpcResponseError>(&rpc->value);
  if (response == nullptr) return;
  platform::log::debug(kLogTarget, "{} {}", response->code, response->message);
  const auto* preflight = std::get_if<RpcResponseErrorData::SendTransactionPreflightFailure>(&response->data.value);
  // Log lines are numbered from 1, right-aligned in three columns, and a blank line closes the
  // block.
  if (preflight == nullptr || !preflight->result.logs) return;
  std::size_t number = 0;
  for (const auto& line : *preflight->result.logs) platform::log::debug(kLogTarget, "{:>3}: {}", ++number, line);
  platform::log::debug(kLogTarget, "");
}

}  // namespace

// Forces Base64Zstd; get_account_with_config uses whatever encoding its config holds.
Call<AccountResponse> get_account_with_commitment(RpcClient client, orvane_pubkey::Pubkey key,
                                                  CommitmentConfig commitment) {
  RpcAccountInfoConfig config;
  config.encoding = orvane_account_decoder_client_types::UiAccountEncoding::Base64Zstd;
  config.commitment = commitment;
  auto call = get_account_with_config(std::move(client), key, std::move(config));
  co_return co_await std::move(call);
}

// Every failed call, whether from the transport or the node, becomes AccountNotFound with the
// error text as its cause, and the request kind is lost. A null result member gives
// AccountNotFound with no cause. A result whose value is null reads as an empty optional and
// succeeds with no account.
Call<AccountResponse> get_account_with_config(RpcClient client, orvane_pubkey::Pubkey key,
                                              RpcAccountInfoConfig config) {
  const std::string key_text = key.to_string();
  Value params = Value::array({key_text, orvane_rpc_client_api::config::write_json(config)});
  auto call = client.send_held(Kind::GetAccountInfo, std::move(params));
  auto raw = co_await std::move(call);
  if (!raw) {
    const std::string cause = raw.error().to_string();
    co_return tl::unexpected(account_not_found(key, &cause));
  }
  if (raw->value.is_null()) co_return tl::unexpected(account_not_found(key, nullptr));

  using orvane_account_decoder_client_types::UiAccount;
  // The typed read runs while the lease is still held. The JSON is then freed through free_answer,
  // and only the typed copy survives.
  auto read = platform::json::read<Response<std::optional<UiAccount>>>(raw->value);
  auto freed = platform::http::free_answer(std::move(raw->value), std::move(raw->lease));
  co_await std::move(freed);
  // A read failure here is a json error without the request attached, unlike the errors from send.
  if (!read) co_return tl::unexpected(client_error::Error::json(std::move(read.error())));
  // The debug form is built only when trace logging is enabled for this target.
  if (platform::log::enabled(platform::log::Level::Trace, kLogTarget)) {
    platform::log::trace(kLogTarget, "Response account {} {}", key_text, platform::debug(read->value));
  }

  AccountResponse out;
  out.context = std::move(read->context);
  // The context is kept even when the answer holds no account.
  if (read->value) out.value = read->value->decode();
  co_return out;
}

// Passes null params, since the method takes none and check_params lets null through.
Call<std::vector<RpcContactInfo>> get_cluster_nodes(RpcClient client) {
  auto call = client.send<std::vector<RpcContactInfo>>(Kind::GetClusterNodes, Value(nullptr));
  co_return co_await std::move(call);
}

Call<CrossChainResponse> submit_cross_chain_complete_swap(
    RpcClient client, std::uint32_t chain_id, std::string transaction_hash, std::string swap_request_id,
    orvane_pubkey::Pubkey user, std::string input_mint, std::string output_mint,
    orvane_cross_chain_primitives::types::u256::U256 output_amount) {
  // Numbers go as decimal strings, chain_id through std::to_string and the 256-bit amount through
  // its to_string, in a fixed positional order.
  Value params =
      Value::array({std::to_string(chain_id), std::move(transaction_hash), std::move(swap_request_id), user.to_string(),
                    std::move(input_mint), std::move(output_mint), output_amount.to_string()});
  auto call = submit(std::move(client), Kind::SubmitCrossChainCompleteSwap, std::move(params));
  co_return co_await std::move(call);
}

Call<CrossChainResponse> submit_cross_chain_complete_withdrawal(RpcClient client, std::uint32_t chain_id,
                                                                std::string transaction_hash,
                                                                orvane_pubkey::Pubkey user,
                                                                std::string withdrawal_request_id,
                                                                std::string origin_mint) {
  Value params = Value::array({std::to_string(chain_id), std::move(transaction_hash), user.to_string(),
                               std::move(withdrawal_request_id), std::move(origin_mint)});
  auto call = submit(std::move(client), Kind::SubmitCrossChainCompleteWithdrawal, std::move(params));
  co_return co_await std::move(call);
}

Call<CrossChainResponse> submit_cross_chain_claim(RpcClient client, std::uint32_t chain_id,
                                                  std::string transaction_hash,
                                                  orvane_pubkey::Pubkey request_account_address) {
  Value params =
      Value::array({std::to_string(chain_id), std::move(transaction_hash), request_account_address.to_string()});
  auto call = submit(std::move(client), Kind::SubmitCrossChainClaim, std::move(params));
  co_return co_await std::move(call);
}

Call<orvane_hash::Hash> get_latest_blockhash(RpcClient client) {
  // Taken before the client is moved into the call below.
  const CommitmentConfig commitment = client.commitment();
  auto call = get_latest_blockhash_with_commitment(std::move(client), commitment);
  auto latest = co_await std::move(call);
  if (!latest) co_return tl::unexpected(std::move(latest.error()));
  co_return latest->blockhash;
}

Call<LatestBlockhash> get_latest_blockhash_with_commitment(RpcClient client, CommitmentConfig commitment) {
  // A one-element array holding the commitment's JSON.
  Value params = Value::array({orvane_sdk::commitment_config::write_json(commitment)});
  auto call = client.send<Response<RpcBlockhash>>(Kind::GetLatestBlockhash, std::move(params));
  auto answer = co_await std::move(call);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // The blockhash text must parse as a Hash. A failure is a parse error tagged with
  // GetLatestBlockhash here, because send's tagging covered only the call itself.
  auto hash = orvane_hash::Hash::from_str(answer->value.blockhash);
  if (!hash) {
    co_return tl::unexpected(client_error::Error(RpcError::parse_error("Hash")).with_request(Kind::GetLatestBlockhash));
  }
  co_return LatestBlockhash{*hash, answer->value.last_valid_block_height};
}

Call<orvane_signature::Signature> send_transaction_with_config(RpcClient client,
                                                               const orvane_sdk::transaction::Transaction& transaction,
                                                               RpcSendTransactionConfig config) {
  // Fills only unset fields, with Base64 encoding and Finalized preflight commitment; the filled
  // values are also what write_json puts into the params.
  config.encoding = config.encoding.value_or(UiTransactionEncoding::Base64);
  config.preflight_commitment =
      config.preflight_commitment.value_or(orvane_sdk::commitment_config::CommitmentLevel::Finalized);
  auto encoded = serialize_and_encode(transaction, *config.encoding);
  if (!encoded) co_return tl::unexpected(std::move(encoded.error()));

  Value params = Value::array({std::move(*encoded), orvane_rpc_client_api::config::write_json(config)});
  auto call = client.send<std::string>(Kind::SendTransaction, std::move(params));
  auto answer = co_await std::move(call);
  if (!answer) {
    // Called for every failure, but it produces output only for a node's error response.
    log_response_error(answer.error());
    co_return tl::unexpected(std::move(answer.error()));
  }

  // The result must parse as a signature and equal the transaction's own; either failure is an
  // error without the request kind. On success the expected signature is returned.
  auto returned = orvane_signature::Signature::from_str(*answer);
  if (!returned) co_return tl::unexpected(client_error::Error(RpcError::parse_error(returned.error().to_string())));
  const orvane_signature::Signature expected = transaction.get_typed_signature().get_signature();
  if (*returned != expected) {
    co_return tl::unexpected(client_error::Error(RpcError::rpc_request_error(
        "RPC node returned mismatched signature " + returned->to_string() + ", expected " + expected.to_string())));
  }
  co_return expected;
}

Call<orvane_transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta> get_transaction_with_config(
    RpcClient client, orvane_signature::Signature signature, RpcTransactionConfig config) {
  // The signature goes first and the config second. The answer is read straight into the
  // confirmed-transaction type under GetTransaction's 8 MiB body cap.
  Value params = Value::array({signature.to_string(), orvane_rpc_client_api::config::write_json(config)});
  auto call = client.send<orvane_transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>(
      Kind::GetTransaction, std::move(params));
  co_return co_await std::move(call);
}

}  // namespace orvane_rpc_client::nonblocking::rpc_client
