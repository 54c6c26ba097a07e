/*
 * Maps each request kind to its wire method name and its case name, builds the JSON-RPC request
 * object, and formats the JSON-RPC errors. Names come from two tables indexed by the kind's number
 * minus one, because Custom, case 0, carries its own method text instead. Error texts quote the
 * node's own strings through platform helpers, so log lines and messages are cut to a bounded
 * length. The debug forms mirror the variant cases as named tuples or records.
 */
#include "orvane_rpc_client_api/request.hpp"

#include <array>

#include "platform/debug.hpp"
#include "platform/utf8.hpp"

namespace orvane_rpc_client_api::request {

namespace {

// Index i - 1 for case i; Custom (case 0) carries its own text.
constexpr std::array<std::string_view, RpcRequest::kCaseCount - 1> kWireNames = {
    "deregisterNode",
    "getAccountInfo",
    "getBalance",
    "getBlock",
    "getBlockHeight",
    "getBlockProduction",
    "getBlocks",
    "getBlocksWithLimit",
    "getBlockTime",
    "getClusterNodes",
    "getEpochInfo",
    "getEpochSchedule",
    "getFeeForMessage",
    "getFirstAvailableBlock",
    "getGenesisHash",
    "getHealth",
    "getIdentity",
    "getInflationGovernor",
    "getInflationRate",
    "getInflationReward",
    "getLargestAccounts",
    "getLatestBlockhash",
    "getLeaderSchedule",
    "getMaxRetransmitSlot",
    "getMaxShredInsertSlot",
    "getMinimumBalanceForRentExemption",
    "getMultipleAccounts",
    "getProgramAccounts",
    "getRecentPerformanceSamples",
    "getRecentPrioritizationFees",
    "getHighestSnapshotSlot",
    "getSignaturesForAddress",
    "getSignatureStatuses",
    "getSlot",
    "getSlotLeader",
    "getSlotLeaders",
    "getStorageTurn",
    "getStorageTurnRate",
    "getSlotsPerSegment",
    "getStakeMinimumDelegation",
    "getStoragePubkeysForSlot",
    "getSupply",
    "getTokenAccountBalance",
    "getTokenAccountsByDelegate",
    "getTokenAccountsByOwner",
    "getTokenLargestAccounts",
    "getTokenSupply",
    "getTransaction",
    "getTransactionCount",
    "getVersion",
    "getVoteAccounts",
    "isBlockhashValid",
    "minimumLedgerSlot",
    "registerNode",
    "requestAirdrop",
    "sendTransaction",
    "simulateTransaction",
    "signVote",
    "submitCrossChainDeposit",
    "submitCrossChainCompleteSwap",
    "submitCrossChainCompleteWithdrawal",
    "submitCrossChainClaim",
    "submitCrossChainMessage",
    "SignCrossChainSwap",
    "SignCrossChainWithdrawal",
    "getCrossChainMessageSignatures",
    "signCrossChainInvalidation",
    "getCrossChainSwapSignatures",
    "getCrossChainWithdrawalSignatures",
    "getInvalidateSignatures",
    "getBlsMerkleRootSignatures",
    "getBlsMerkleRoot",
    "getBlsMerkleProof",
    "getCrossChainInfo",
    "getEpochValidators",
};

// Parallel to kWireNames with the same indexing. Entries must follow the Kind order exactly, since
// only the index picks a name, and a list shorter than the array still compiles, leaving empty
// names at the end.
constexpr std::array<std::string_view, RpcRequest::kCaseCount - 1> kCaseNames = {
    "DeregisterNode",
    "GetAccountInfo",
    "GetBalance",
    "GetBlock",
    "GetBlockHeight",
    "GetBlockProduction",
    "GetBlocks",
    "GetBlocksWithLimit",
    "GetBlockTime",
    "GetClusterNodes",
    "GetEpochInfo",
    "GetEpochSchedule",
    "GetFeeForMessage",
    "GetFirstAvailableBlock",
    "GetGenesisHash",
    "GetHealth",
    "GetIdentity",
    "GetInflationGovernor",
    "GetInflationRate",
    "GetInflationReward",
    "GetLargestAccounts",
    "GetLatestBlockhash",
    "GetLeaderSchedule",
    "GetMaxRetransmitSlot",
    "GetMaxShredInsertSlot",
    "GetMinimumBalanceForRentExemption",
    "GetMultipleAccounts",
    "GetProgramAccounts",
    "GetRecentPerformanceSamples",
    "GetRecentPrioritizationFees",
    "GetHighestSnapshotSlot",
    "GetSignaturesForAddress",
    "GetSignatureStatuses",
    "GetSlot",
    "GetSlotLeader",
    "GetSlotLeaders",
    "GetStorageTurn",
    "GetStorageTurnRate",
    "GetSlotsPerSegment",
    "GetStakeMinimumDelegation",
    "GetStoragePubkeysForSlot",
    "GetSupply",
    "GetTokenAccountBalance",
    "GetTokenAccountsByDelegate",
    "GetTokenAccountsByOwner",
    "GetTokenLargestAccounts",
    "GetTokenSupply",
    "GetTransaction",
    "GetTransactionCount",
    "GetVersion",
    "GetVoteAccounts",
    "IsBlockhashValid",
    "MinimumLedgerSlot",
    "RegisterNode",
    "RequestAirdrop",
    "SendTransaction",
    "SimulateTransaction",
    "SignVote",
    "SubmitCrossChainDeposit",
    "SubmitCrossChainCompleteSwap",
    "SubmitCrossChainCompleteWithdrawal",
    "SubmitCrossChainClaim",
    "SubmitCrossChainMessage",
    "SignCrossChainSwap",
    "SignCrossChainWithdrawal",
    "GetCrossChainMessageSignatures",
    "SignCrossChainInvalidation",
    "GetCrossChainSwapSignatures",
    "GetCrossChainWithdrawalSignatures",
    "GetInvalidateSignatures",
    "GetBlsMerkleRootSignatures",
    "GetBlsMerkleRoot",
    "GetBlsMerkleProof",
    "GetCrossChainInfo",
    "GetEpochValidators",
};

}  // namespace

std::string RpcRequest::to_string() const {
  if (kind_ == Kind::Custom) return method_;
  // GetAccountInfo is case 2, so it reads index 1, "getAccountInfo".
  return std::string(kWireNames[static_cast<std::size_t>(kind_) - 1]);
}

std::string_view RpcRequest::name() const {
  if (kind_ == Kind::Custom) return "Custom";
  // Same indexing as to_string, from the case-name table.
  return kCaseNames[static_cast<std::size_t>(kind_) - 1];
}

platform::json::Value RpcRequest::build_request_json(std::uint64_t id, platform::json::Value params) const {
  platform::json::Value object = platform::json::Value::object();
  object["jsonrpc"] = "2.0";
  object["id"] = id;
  // to_string supplies the method, so a custom request sends its stored text, even an empty one.
  object["method"] = to_string();
  object["params"] = std::move(params);
  return object;
}

std::string debug_form(const RpcRequest& request) {
  if (request.kind() == RpcRequest::Kind::Custom) {
    // Only Custom has extra state, so only it becomes a record; every other case prints its bare
    // case name.
    return platform::DebugRecord("Custom").field("method", request.to_string()).finish();
  }
  return std::string(request.name());
}

std::string RpcResponseErrorData::to_string() const {
  const auto* failure = std::get_if<SendTransactionPreflightFailure>(&value);
  // Only a preflight failure with at least one log line yields text; any other data, and empty or
  // missing logs, give an empty string.
  if (failure == nullptr || !failure->result.logs || failure->result.logs->empty()) return {};
  const auto& logs = *failure->result.logs;
  // The lines are the node's text, quoted as written by the rule for outside values; only the
  // bytes that may be quoted (one more, to find the cut) are kept.
  std::string head;
  // Counts every byte the loop produces, including the ones head drops, so the cut note can report
  // the full size.
  std::size_t written = 0;
  const auto write = [&head, &written](std::string_view piece) {
    written += piece.size();
    // Once head holds kQuotedBytes + 1 bytes, the check stops all further appends; before that,
    // each piece is trimmed to fit. With the 1,024-byte limit, two 600-byte lines make pieces of
    // 2, 600, 1, 2, 600 and 1 bytes: head stops at 1,025 while written reaches 1,206.
    if (head.size() <= platform::kQuotedBytes) head.append(piece.substr(0, platform::kQuotedBytes + 1 - head.size()));
  };
  for (const auto& line : logs) {
    write("  ");
    write(line);
    write("\n");
  }
  // The count is of log lines, not bytes; quoted_part quotes the kept head and cut_note is given
  // the full byte count.
  return fmt::format("{} log messages:\n{}{}", logs.size(), platform::quoted_part(head), platform::cut_note(written));
}

std::string debug_form(const RpcResponseErrorData& data) {
  // Checked before NodeUnhealthy, with Empty as the fallback when neither case matches.
  if (const auto* f = std::get_if<RpcResponseErrorData::SendTransactionPreflightFailure>(&data.value)) {
    return platform::DebugTuple("SendTransactionPreflightFailure").value(f->result).finish();
  }
  if (const auto* n = std::get_if<RpcResponseErrorData::NodeUnhealthy>(&data.value)) {
    return platform::DebugRecord("NodeUnhealthy").field("num_slots_behind", n->num_slots_behind).finish();
  }
  return "Empty";
}

std::string RpcError::to_string() const {
  if (const auto* e = std::get_if<RpcRequestError>(&value)) return "RPC request error: " + e->text;
  // The data part is appended after "; " even when its to_string() is empty.
  if (const auto* e = std::get_if<RpcResponseError>(&value)) {
    // The message is the node's text: quoted by the rule for outside values.
    return fmt::format("RPC response error {}: {}; {}", e->code, platform::quote_cut(e->message), e->data.to_string());
  }
  if (const auto* e = std::get_if<ParseError>(&value)) return "parse error: expected " + e->text;
  // Reached only after the three other cases missed, so the variant holds ForUser; a new
  // alternative without its own branch would make std::get throw.
  return std::get<ForUser>(value).text;
}

std::string debug_form(const RpcError& error) {
  if (const auto* e = std::get_if<RpcError::RpcRequestError>(&error.value)) {
    return platform::DebugTuple("RpcRequestError").value(e->text).finish();
  }
  if (const auto* e = std::get_if<RpcError::RpcResponseError>(&error.value)) {
    // The message goes through debug_text_cut and raw_field, so the node's text is cut and
    // inserted as finished debug text rather than written as a plain string value.
    return platform::DebugRecord("RpcResponseError")
        .field("code", e->code)
        .raw_field("message", platform::debug_text_cut(e->message))
        .field("data", e->data)
        .finish();
  }
  if (const auto* e = std::get_if<RpcError::ParseError>(&error.value)) {
    return platform::DebugTuple("ParseError").value(e->text).finish();
  }
  return platform::DebugTuple("ForUser").value(std::get<RpcError::ForUser>(error.value).text).finish();
}

}  // namespace orvane_rpc_client_api::request
