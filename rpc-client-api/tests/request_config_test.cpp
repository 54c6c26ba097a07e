/*
 * Checks that each RpcRequest kind maps to a wire method name and a case name, and that a custom
 * request carries its own method text. It also checks that build_request_json produces a JSON-RPC
 * 2.0 object with keys in the order jsonrpc, id, method, params. Finally it checks that the config
 * structs write camelCase keys. An unset commitment is left out entirely, while other unset
 * optionals are written as null.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvane_rpc_client_api/config.hpp"
#include "orvane_rpc_client_api/request.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"

namespace {

using orvane_rpc_client_api::request::RpcRequest;
using Kind = RpcRequest::Kind;
using platform::json::Value;

// The table pins selected kinds. SignCrossChainSwap and SignCrossChainWithdrawal are the only rows
// whose wire name already starts with a capital, so their wire and case names are identical.
TEST(RpcRequest, WireAndCaseNames) {
  struct Case {
    Kind kind;
    const char* wire;
    const char* name;
  };
  const Case cases[] = {
      {Kind::DeregisterNode, "deregisterNode", "DeregisterNode"},
      {Kind::GetAccountInfo, "getAccountInfo", "GetAccountInfo"},
      {Kind::GetClusterNodes, "getClusterNodes", "GetClusterNodes"},
      {Kind::GetLatestBlockhash, "getLatestBlockhash", "GetLatestBlockhash"},
      {Kind::GetHighestSnapshotSlot, "getHighestSnapshotSlot", "GetHighestSnapshotSlot"},
      {Kind::GetTransaction, "getTransaction", "GetTransaction"},
      {Kind::IsBlockhashValid, "isBlockhashValid", "IsBlockhashValid"},
      {Kind::SendTransaction, "sendTransaction", "SendTransaction"},
      {Kind::SubmitCrossChainCompleteSwap, "submitCrossChainCompleteSwap", "SubmitCrossChainCompleteSwap"},
      {Kind::SubmitCrossChainCompleteWithdrawal, "submitCrossChainCompleteWithdrawal",
       "SubmitCrossChainCompleteWithdrawal"},
      {Kind::SubmitCrossChainClaim, "submitCrossChainClaim", "SubmitCrossChainClaim"},
      {Kind::SignCrossChainSwap, "SignCrossChainSwap", "SignCrossChainSwap"},
      {Kind::SignCrossChainWithdrawal, "SignCrossChainWithdrawal", "SignCrossChainWithdrawal"},
      {Kind::SignCrossChainInvalidation, "signCrossChainInvalidation", "SignCrossChainInvalidation"},
      {Kind::GetEpochValidators, "getEpochValidators", "GetEpochValidators"},
  };
  // Each kind is checked three ways: to_string gives the wire name, and both name() and
  // platform::debug give the case name.
  for (const auto& c : cases) {
    const RpcRequest r(c.kind);
    EXPECT_EQ(r.to_string(), c.wire);
    EXPECT_EQ(r.name(), c.name);
    EXPECT_EQ(platform::debug(r), c.name);
  }
  // These pin the numeric enumerator values, so reordering or inserting kinds before them fails
  // here.
  EXPECT_EQ(static_cast<int>(Kind::SignCrossChainSwap), 64);
  EXPECT_EQ(static_cast<int>(Kind::SignCrossChainWithdrawal), 65);
  EXPECT_EQ(static_cast<int>(Kind::GetEpochValidators), 75);
}

// The loop starts at 1, so value 0 is never built. If every insert succeeds, the set ends with
// kCaseCount - 1 names, so the final count of 75 requires kCaseCount to be 76. Upcasing the first
// letter leaves "SignCrossChainSwap" unchanged, so the capitalised rows pass too.
TEST(RpcRequest, EveryCaseNameIsItsWireNameCapitalised) {
  std::set<std::string> wires;
  for (std::size_t i = 1; i < RpcRequest::kCaseCount; ++i) {
    const RpcRequest r(static_cast<Kind>(i));
    std::string wire = r.to_string();
    ASSERT_FALSE(wire.empty()) << i;
    EXPECT_TRUE(wires.insert(wire).second) << wire;
    // The char is cast to unsigned char before std::toupper, since passing a negative char value
    // to it is undefined.
    wire[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(wire[0])));
    EXPECT_EQ(r.name(), wire) << i;
  }
  EXPECT_EQ(wires.size(), 75u);
}

// For a custom request, to_string returns the method text verbatim, and equality compares that
// text.
TEST(RpcRequest, CustomCarriesItsOwnMethod) {
  const RpcRequest r = RpcRequest::custom("myMethod \"x\"");
  EXPECT_EQ(r.to_string(), "myMethod \"x\"");
  // The debug form escapes the inner quotes, so "x" appears as \"x\" inside the quoted method.
  EXPECT_EQ(platform::debug(r), "Custom { method: \"myMethod \\\"x\\\"\" }");
  // A nullptr params is written as "params":null.
  EXPECT_EQ(platform::json::dump(r.build_request_json(1, nullptr)),
            R"({"jsonrpc":"2.0","id":1,"method":"myMethod \"x\"","params":null})");
  EXPECT_NE(r, RpcRequest::custom("other"));
  EXPECT_EQ(r, RpcRequest::custom("myMethod \"x\""));
}

// The params value is copied into the object unchanged, whether it is an array with a null, null
// itself, or an empty array.
TEST(RpcRequest, RequestObject) {
  EXPECT_EQ(
      platform::json::dump(RpcRequest(Kind::GetAccountInfo).build_request_json(7, Value::parse(R"(["abc",null])"))),
      R"({"jsonrpc":"2.0","id":7,"method":"getAccountInfo","params":["abc",null]})");
  EXPECT_EQ(platform::json::dump(RpcRequest(Kind::GetClusterNodes).build_request_json(0, nullptr)),
            R"({"jsonrpc":"2.0","id":0,"method":"getClusterNodes","params":null})");
  // The id 18446744073709551615 is the largest u64 and must come out as integer digits, not a
  // float.
  EXPECT_EQ(platform::json::dump(RpcRequest(Kind::GetSlot).build_request_json(18446744073709551615ULL, Value::array())),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getSlot","params":[]})");
}

TEST(RpcConfigs, Written) {
  using namespace orvane_rpc_client_api::config;
  using orvane_account_decoder_client_types::UiAccountEncoding;
  using orvane_transaction_status_client_types::UiTransactionEncoding;

  // In a default RpcAccountInfoConfig, encoding, dataSlice and minContextSlot are written as null,
  // and commitment is absent.
  EXPECT_EQ(platform::json::dump(write_json(RpcAccountInfoConfig{})),
            R"({"encoding":null,"dataSlice":null,"minContextSlot":null})");
  RpcAccountInfoConfig account;
  // Once set, commitment appears between dataSlice and minContextSlot as its lowercase level name.
  account.commitment = CommitmentConfig::confirmed();
  EXPECT_EQ(platform::json::dump(write_json(account)),
            R"({"encoding":null,"dataSlice":null,"commitment":"confirmed","minContextSlot":null})");
  // Base64Zstd is written as "base64+zstd", and UiDataSliceConfig{2, 8} becomes offset 2 and
  // length 8.
  account.encoding = UiAccountEncoding::Base64Zstd;
  account.data_slice = orvane_account_decoder_client_types::UiDataSliceConfig{2, 8};
  account.min_context_slot = 9;
  EXPECT_EQ(
      platform::json::dump(write_json(account)),
      R"({"encoding":"base64+zstd","dataSlice":{"offset":2,"length":8},"commitment":"confirmed","minContextSlot":9})");

  // skipPreflight is a plain bool, so it is always written, as false by default.
  EXPECT_EQ(
      platform::json::dump(write_json(RpcSendTransactionConfig{})),
      R"({"skipPreflight":false,"preflightCommitment":null,"encoding":null,"maxRetries":null,"minContextSlot":null})");
  RpcSendTransactionConfig send;
  send.skip_preflight = true;
  // preflight_commitment takes a bare CommitmentLevel and is written as "processed", not as a
  // nested object.
  send.preflight_commitment = CommitmentLevel::Processed;
  send.encoding = UiTransactionEncoding::Base64;
  EXPECT_EQ(
      platform::json::dump(write_json(send)),
      R"({"skipPreflight":true,"preflightCommitment":"processed","encoding":"base64","maxRetries":null,"minContextSlot":null})");

  EXPECT_EQ(platform::json::dump(write_json(RpcTransactionConfig{})),
            R"({"encoding":null,"maxSupportedTransactionVersion":null})");
  // The aggregate order is encoding, commitment, max_supported_transaction_version. A version of 0
  // is written as 0, not as null.
  const RpcTransactionConfig lookup{UiTransactionEncoding::Base64, CommitmentConfig::confirmed(), 0};
  EXPECT_EQ(platform::json::dump(write_json(lookup)),
            R"({"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0})");
  // The debug form writes set optionals as Some(...) and nests CommitmentConfig in the same style.
  EXPECT_EQ(
      platform::debug(lookup),
      "RpcTransactionConfig { encoding: Some(Base64), commitment: Some(CommitmentConfig { commitment: Confirmed }), "
      "max_supported_transaction_version: Some(0) }");
}

}  // namespace
