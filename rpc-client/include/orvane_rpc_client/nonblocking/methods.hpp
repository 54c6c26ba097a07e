#pragma once
// The request methods of the RPC client: each makes exactly one call through `RpcClient::send`
// and turns the result into its value. No retries, no state; the endpoint pool runs the same
// method on one client per endpoint and decides what the answers mean.
//
// The client and small arguments are taken by value, so a method's task stays valid whatever the
// caller does with its own copies; a transaction is taken by reference and must outlive the task.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvane_account/account.hpp"
#include "orvane_cross_chain_core_primitives/rpc/request.hpp"
#include "orvane_cross_chain_primitives/types/u256.hpp"
#include "orvane_hash/hash.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_rpc_client/nonblocking/rpc_client.hpp"
#include "orvane_rpc_client_api/client_error.hpp"
#include "orvane_rpc_client_api/config.hpp"
#include "orvane_rpc_client_api/response.hpp"
#include "orvane_sdk/commitment_config.hpp"
#include "orvane_sdk/transaction.hpp"
#include "orvane_signature/signature.hpp"
#include "orvane_transaction_status_client_types/confirmed_transaction.hpp"

namespace orvane_rpc_client::nonblocking::rpc_client {

using orvane_cross_chain_core_primitives::rpc::request::CrossChainResponse;
using orvane_rpc_client_api::response::Response;

template <typename T>
using Call = boost::asio::awaitable<client_error::Result<T>>;

// ---- accounts and nodes ----

// get_account_with_config with encoding "base64+zstd" and the given commitment.
Call<Response<std::optional<orvane_account::Account>>> get_account_with_commitment(RpcClient client,
                                                                                   orvane_pubkey::Pubkey key,
                                                                                   CommitmentConfig commitment);

// "getAccountInfo" [key, config]. A failed call or a null result is RpcError ForUser
// "AccountNotFound: pubkey=<key>[: <failure>]" without a request kind; a result that is not a
// response is a JsonError. A null or absent value, and an account whose data or owner does not
// decode, give a response without an account.
Call<Response<std::optional<orvane_account::Account>>> get_account_with_config(
    RpcClient client, orvane_pubkey::Pubkey key, orvane_rpc_client_api::config::RpcAccountInfoConfig config);

// "getClusterNodes" with null parameters; the nodes in answer order.
Call<std::vector<orvane_rpc_client_api::response::RpcContactInfo>> get_cluster_nodes(RpcClient client);

// ---- cross-chain submissions ----
// Every argument goes out as a JSON string (chain id and amount in decimal, keys in base58).
// Any CrossChainResponse the node answers with is a success here.

Call<CrossChainResponse> submit_cross_chain_complete_swap(
    RpcClient client, std::uint32_t chain_id, std::string transaction_hash, std::string swap_request_id,
    orvane_pubkey::Pubkey user, std::string input_mint, std::string output_mint,
    orvane_cross_chain_primitives::types::u256::U256 output_amount);

Call<CrossChainResponse> submit_cross_chain_complete_withdrawal(RpcClient client, std::uint32_t chain_id,
                                                                std::string transaction_hash,
                                                                orvane_pubkey::Pubkey user,
                                                                std::string withdrawal_request_id,
                                                                std::string origin_mint);

Call<CrossChainResponse> submit_cross_chain_claim(RpcClient client, std::uint32_t chain_id,
                                                  std::string transaction_hash,
                                                  orvane_pubkey::Pubkey request_account_address);

// ---- blockhashes and transactions ----

struct LatestBlockhash {
  orvane_hash::Hash blockhash;
  std::uint64_t last_valid_block_height = 0;

  friend bool operator==(const LatestBlockhash&, const LatestBlockhash&) = default;
};

// get_latest_blockhash_with_commitment with the client's commitment; the hash only.
Call<orvane_hash::Hash> get_latest_blockhash(RpcClient client);

// "getLatestBlockhash" [{"commitment": level}]. A blockhash text that is not a hash fails with
// RpcError ParseError "Hash" and the request kind.
Call<LatestBlockhash> get_latest_blockhash_with_commitment(RpcClient client, CommitmentConfig commitment);

// "sendTransaction" [encoded transaction, config], the config completed with encoding "base64"
// and preflight commitment "finalized" where unset. A node error answer is logged at DEBUG
// (code and message, then the preflight logs) and returned unchanged. Yields the transaction's
// first signature once the node has answered with that same signature.
Call<orvane_signature::Signature> send_transaction_with_config(
    RpcClient client, const orvane_sdk::transaction::Transaction& transaction,
    orvane_rpc_client_api::config::RpcSendTransactionConfig config);

// "getTransaction" [signature, config]; a null result is a JsonError, not "not found yet".
Call<orvane_transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta> get_transaction_with_config(
    RpcClient client, orvane_signature::Signature signature,
    orvane_rpc_client_api::config::RpcTransactionConfig config);

}  // namespace orvane_rpc_client::nonblocking::rpc_client
