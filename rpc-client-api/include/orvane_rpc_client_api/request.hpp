#pragma once
// The JSON-RPC vocabulary: request kinds with their method names, the request object, and the
// errors of the JSON-RPC layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "orvane_rpc_client_api/simulate_transaction_result.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::request {

class RpcRequest {
 public:
  // In this order; each case's name is its wire method name with the first letter upper case.
  enum class Kind : std::uint8_t {
    Custom,
    DeregisterNode,
    GetAccountInfo,
    GetBalance,
    GetBlock,
    GetBlockHeight,
    GetBlockProduction,
    GetBlocks,
    GetBlocksWithLimit,
    GetBlockTime,
    GetClusterNodes,
    GetEpochInfo,
    GetEpochSchedule,
    GetFeeForMessage,
    GetFirstAvailableBlock,
    GetGenesisHash,
    GetHealth,
    GetIdentity,
    GetInflationGovernor,
    GetInflationRate,
    GetInflationReward,
    GetLargestAccounts,
    GetLatestBlockhash,
    GetLeaderSchedule,
    GetMaxRetransmitSlot,
    GetMaxShredInsertSlot,
    GetMinimumBalanceForRentExemption,
    GetMultipleAccounts,
    GetProgramAccounts,
    GetRecentPerformanceSamples,
    GetRecentPrioritizationFees,
    GetHighestSnapshotSlot,
    GetSignaturesForAddress,
    GetSignatureStatuses,
    GetSlot,
    GetSlotLeader,
    GetSlotLeaders,
    GetStorageTurn,
    GetStorageTurnRate,
    GetSlotsPerSegment,
    GetStakeMinimumDelegation,
    GetStoragePubkeysForSlot,
    GetSupply,
    GetTokenAccountBalance,
    GetTokenAccountsByDelegate,
    GetTokenAccountsByOwner,
    GetTokenLargestAccounts,
    GetTokenSupply,
    GetTransaction,
    GetTransactionCount,
    GetVersion,
    GetVoteAccounts,
    IsBlockhashValid,
    MinimumLedgerSlot,
    RegisterNode,
    RequestAirdrop,
    SendTransaction,
    SimulateTransaction,
    SignVote,
    SubmitCrossChainDeposit,
    SubmitCrossChainCompleteSwap,
    SubmitCrossChainCompleteWithdrawal,
    SubmitCrossChainClaim,
    SubmitCrossChainMessage,
    SignCrossChainSwap,
    SignCrossChainWithdrawal,
    GetCrossChainMessageSignatures,
    SignCrossChainInvalidation,
    GetCrossChainSwapSignatures,
    GetCrossChainWithdrawalSignatures,
    GetInvalidateSignatures,
    GetBlsMerkleRootSignatures,
    GetBlsMerkleRoot,
    GetBlsMerkleProof,
    GetCrossChainInfo,
    GetEpochValidators,
  };
  static constexpr std::size_t kCaseCount = 76;

  // Any case but Custom (Kind::Custom gives a custom request with an empty method).
  RpcRequest(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): reads like the case
  // A method the list does not know; `method` goes onto the wire unchanged.
  static RpcRequest custom(std::string method) {
    RpcRequest r(Kind::Custom);
    r.method_ = std::move(method);
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  // The wire method name ("getAccountInfo"; Custom's own text).
  std::string to_string() const;
  // The case name ("GetAccountInfo"; "Custom" for Custom).
  std::string_view name() const;

  // {"jsonrpc":"2.0","id":id,"method":<wire name>,"params":params}, members in this order; the
  // parameters are placed as they are.
  platform::json::Value build_request_json(std::uint64_t id, platform::json::Value params) const;

  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;

 private:
  Kind kind_;
  std::string method_;  // Custom only
};

// The case name; Custom as `Custom { method: "..." }`.
std::string debug_form(const RpcRequest& request);

// What a node's error answer carries beside its code and message.
struct RpcResponseErrorData {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct SendTransactionPreflightFailure {
    response::RpcSimulateTransactionResult result;
    friend bool operator==(const SendTransactionPreflightFailure&, const SendTransactionPreflightFailure&) = default;
  };
  struct NodeUnhealthy {
    std::optional<std::uint64_t> num_slots_behind;
    friend bool operator==(const NodeUnhealthy&, const NodeUnhealthy&) = default;
  };

  std::variant<Empty, SendTransactionPreflightFailure, NodeUnhealthy> value;

  // A preflight failure with logs: "<n> log messages:\n" then "  <line>\n" per line, those lines
  // quoted up to their first 1,024 bytes, then "...(N bytes)" (platform/utf8.hpp); else empty.
  std::string to_string() const;

  friend bool operator==(const RpcResponseErrorData&, const RpcResponseErrorData&) = default;
};

// "Empty", "SendTransactionPreflightFailure(RpcSimulateTransactionResult { .. })",
// "NodeUnhealthy { num_slots_behind: Some(42) }".
std::string debug_form(const RpcResponseErrorData& data);

struct RpcError {
  struct RpcRequestError {
    std::string text;
    friend bool operator==(const RpcRequestError&, const RpcRequestError&) = default;
  };
  struct RpcResponseError {
    std::int64_t code = 0;
    std::string message;
    RpcResponseErrorData data;
    friend bool operator==(const RpcResponseError&, const RpcResponseError&) = default;
  };
  struct ParseError {
    std::string text;  // what was expected
    friend bool operator==(const ParseError&, const ParseError&) = default;
  };
  struct ForUser {
    std::string text;
    friend bool operator==(const ForUser&, const ForUser&) = default;
  };

  std::variant<RpcRequestError, RpcResponseError, ParseError, ForUser> value;

  static RpcError rpc_request_error(std::string text) { return {RpcRequestError{std::move(text)}}; }
  static RpcError rpc_response_error(std::int64_t code, std::string message, RpcResponseErrorData data) {
    return {RpcResponseError{code, std::move(message), std::move(data)}};
  }
  static RpcError parse_error(std::string text) { return {ParseError{std::move(text)}}; }
  static RpcError for_user(std::string text) { return {ForUser{std::move(text)}}; }

  // "RPC request error: ..", "RPC response error <code>: <message>; <data>",
  // "parse error: expected ..", or the ForUser text alone.
  std::string to_string() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// "RpcRequestError(\"..\")", "RpcResponseError { code: -32005, message: \"m\", data: .. }", ...
std::string debug_form(const RpcError& error);

}  // namespace orvane_rpc_client_api::request

template <>
struct fmt::formatter<orvane_rpc_client_api::request::RpcRequest> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvane_rpc_client_api::request::RpcRequest& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
