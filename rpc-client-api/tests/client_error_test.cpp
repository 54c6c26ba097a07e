/*
 * Tests how client errors print and how the error records in a node's JSON answer are read.
 * RpcError texts are checked for each kind, including the preflight case whose log lines are
 * listed and cut to a bounded size. Error tests check that the plain text never shows the attached
 * request while the debug form shows both request and kind. They also check that wrapped HTTP,
 * JSON, IO, transaction and signer errors keep their own text. The record tests read
 * RpcErrorObject, NodeUnhealthyErrorData and RpcSimulateTransactionResult from good and bad JSON
 * and compare exact error texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvane_rpc_client_api/client_error.hpp"
#include "orvane_rpc_client_api/custom_error.hpp"
#include "orvane_rpc_client_api/error_object.hpp"
#include "orvane_rpc_client_api/simulate_transaction_result.hpp"
#include "platform/debug.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8.hpp"

namespace {

using orvane_rpc_client_api::client_error::Error;
using orvane_rpc_client_api::client_error::ErrorKind;
using orvane_rpc_client_api::request::RpcError;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_rpc_client_api::request::RpcResponseErrorData;
using orvane_rpc_client_api::response::RpcSimulateTransactionResult;
using platform::json::Value;

// Puts the logs into an otherwise default simulation result and wraps it as preflight-failure
// data, the only data shape whose logs are printed.
RpcResponseErrorData preflight(std::optional<std::vector<std::string>> logs) {
  RpcSimulateTransactionResult r;
  r.logs = std::move(logs);
  return {RpcResponseErrorData::SendTransactionPreflightFailure{std::move(r)}};
}

TEST(RpcErrorText, ResponseErrorDisplay) {
  EXPECT_EQ(RpcError::rpc_response_error(-32002, "M", preflight(std::vector<std::string>{"A", "B"})).to_string(),
            "RPC response error -32002: M; 2 log messages:\n  A\n  B\n");
  // No logs, an empty list, empty data and data of another kind all print nothing after the
  // message's '; '.
  for (const RpcResponseErrorData& data :
       {preflight(std::nullopt), preflight(std::vector<std::string>{}), RpcResponseErrorData{},
        RpcResponseErrorData{RpcResponseErrorData::NodeUnhealthy{7}}}) {
    EXPECT_EQ(RpcError::rpc_response_error(-32002, "M", data).to_string(), "RPC response error -32002: M; ");
  }
  EXPECT_EQ(RpcError::rpc_request_error("x").to_string(), "RPC request error: x");
  EXPECT_EQ(RpcError::parse_error("Hash").to_string(), "parse error: expected Hash");
  EXPECT_EQ(RpcError::for_user("AccountNotFound: pubkey=K").to_string(), "AccountNotFound: pubkey=K");
}

// The node's log lines are an outside text like its message: quoted up to their first 1,024
// bytes (as written, two spaces and a newline each), then their length.
TEST(RpcErrorText, PreflightLogsAreQuotedByTheirFirstBytes) {
  const auto text = [](std::vector<std::string> logs) {
    return RpcError::rpc_response_error(-32002, "M", preflight(std::move(logs))).to_string();
  };
  const std::string prefix = "RPC response error -32002: M; ";
  // 1,024 bytes as written: whole.
  const std::string fits(platform::kQuotedBytes - 3, 'y');
  EXPECT_EQ(text({fits}), prefix + "1 log messages:\n  " + fits + "\n");
  // The second line is cut: '  A\n' takes 4 bytes and the long line's indent 2 more, leaving
  // kQuotedBytes - 6 x's before '...'; the full text would be 4 + 2 + 2000 + 1 = 2007 bytes, the
  // length shown.
  EXPECT_EQ(text({"A", std::string(2000, 'x')}),
            prefix + "2 log messages:\n  A\n  " + std::string(platform::kQuotedBytes - 6, 'x') + "...(2007 bytes)");

  // Many lines, or one long one: the text stays short, so no line of it is long.
  for (const std::vector<std::string>& logs :
       {std::vector<std::string>(100000, "Program log: step"), std::vector<std::string>{std::string(1 << 20, 'z')}}) {
    const std::string whole = text(logs);
    // The size is bounded by the prefix, a short header and the quoted bytes, whether the input is
    // 100,000 lines or one line of 1 MiB.
    EXPECT_LT(whole.size(), prefix.size() + 64 + platform::kQuotedBytes) << whole.substr(0, 100);
  }
}

TEST(ClientError, DisplayNeverShowsTheRequestAndDebugShowsBoth) {
  // with_request attaches the request kind, yet the display below is that of the RpcError alone.
  const Error unhealthy = Error(RpcError::rpc_response_error(-32005, "m", {RpcResponseErrorData::NodeUnhealthy{42}}))
                              .with_request(RpcRequest::Kind::GetTransaction);
  EXPECT_EQ(unhealthy.to_string(), "RPC response error -32005: m; ");
  // The debug form holds the request as Some(...) and shows NodeUnhealthy's count as Some(42).
  EXPECT_EQ(platform::debug(unhealthy),
            "Error { request: Some(GetTransaction), kind: RpcError(RpcResponseError { code: -32005, message: \"m\", "
            "data: NodeUnhealthy { num_slots_behind: Some(42) } }) }");

  const Error for_user = RpcError::for_user("AccountNotFound: pubkey=K");
  EXPECT_EQ(platform::debug(for_user),
            "Error { request: None, kind: RpcError(ForUser(\"AccountNotFound: pubkey=K\")) }");

  // Attaching replaces whatever was there.
  const Error custom = Error::custom("unsupported encoding: json. Supported encodings: base58, base64")
                           .with_request(RpcRequest::Kind::GetSlot)
                           .with_request(RpcRequest::custom("mine"));
  // A custom error displays with a 'Custom: ' prefix and never the request.
  EXPECT_EQ(custom.to_string(), "Custom: unsupported encoding: json. Supported encodings: base58, base64");
  EXPECT_EQ(platform::debug(custom),
            "Error { request: Some(Custom { method: \"mine\" }), kind: Custom(\"unsupported encoding: json. Supported "
            "encodings: base58, base64\") }");

  const Error preflight_error = RpcError::rpc_response_error(-32002, "M", preflight(std::vector<std::string>{"A"}));
  EXPECT_EQ(platform::debug(preflight_error),
            "Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: \"M\", data: "
            "SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some([\"A\"]), accounts: "
            "None, units_consumed: None, return_data: None, inner_instructions: None, replacement_blockhash: None }) "
            "}) }");
  // Default data, written {}, shows as Empty.
  EXPECT_EQ(platform::debug(Error(RpcError::rpc_response_error(1, "x", {}))),
            "Error { request: None, kind: RpcError(RpcResponseError { code: 1, message: \"x\", data: Empty }) }");
}

TEST(ClientError, KindsCarryingOtherErrors) {
  const std::string url = "https://node.example/?token=SECRET";
  const Error http = Error(platform::http::HttpError::status(429, url)).with_request(RpcRequest::Kind::GetAccountInfo);
  // The URL appears without its query string, in the display and in the debug form alike.
  EXPECT_EQ(http.to_string(), "HTTP status client error (429 Too Many Requests) for url (https://node.example/)");
  EXPECT_EQ(platform::debug(http),
            "Error { request: Some(GetAccountInfo), kind: HttpError(HttpError { kind: Status(429), url: "
            "Some(\"https://node.example/\"), cause: None }) }");

  const Error json = Error::json(platform::Error("missing field `context`"));
  EXPECT_EQ(json.to_string(), "missing field `context`");
  EXPECT_EQ(platform::debug(json), "Error { request: None, kind: JsonError(Error(\"missing field `context`\")) }");

  const Error io = Error::io(platform::Error("broken pipe").context("writing"));
  // The display shows only the outermost context; the debug form of the kind lists the cause as
  // well.
  EXPECT_EQ(io.to_string(), "writing");
  EXPECT_EQ(platform::debug(io.kind()), "Io(Error(\"writing\", [\"broken pipe\"]))");

  EXPECT_EQ(Error::middleware(platform::Error("layer")).to_string(), "Middleware: layer");

  const orvane_transaction_error::TransactionError tx(
      orvane_transaction_error::TransactionError::Kind::BlockhashNotFound);
  // A TransactionError converts implicitly to Error, keeping its display text and wrapping its
  // debug form in TransactionError(...).
  const Error transaction = tx;
  EXPECT_EQ(transaction.to_string(), tx.to_string());
  EXPECT_EQ(platform::debug(transaction.kind()), "TransactionError(" + platform::debug(tx) + ")");

  const auto signer = orvane_sdk::signer::SignerError::custom("x");
  // A signer error converts the same way, with its debug text wrapped in SigningError(...).
  const Error signing = signer;
  EXPECT_EQ(signing.to_string(), signer.to_string());
  EXPECT_EQ(platform::debug(signing.kind()), "SigningError(" + signer.debug() + ")");
}

// --- records read from a node's error answer ---

TEST(ErrorRecords, RpcErrorObject) {
  using orvane_rpc_client_api::error_object::RpcErrorObject;
  auto ok = platform::json::read<RpcErrorObject>(
      Value::parse(R"({"code":-32005,"message":"behind","data":{"numSlotsBehind":12}})"));
  // Extra members inside data do not matter; only code and message are checked.
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->code, -32005);
  EXPECT_EQ(ok->message, "behind");

  struct Case {
    const char* json;
    const char* error;
  };
  // Each bad shape gets its own message: a missing field, a string or a float for the i64 code, an
  // array of the wrong length, and a bare string.
  const Case cases[] = {
      {R"({"code":-32005})", "missing field `message`"},
      {R"({"message":"m"})", "missing field `code`"},
      {R"({"code":"x","message":"m"})", "invalid type: string \"x\", expected i64"},
      {R"({"code":1.5,"message":"m"})", "invalid type: floating point `1.5`, expected i64"},
      {R"([1])", "invalid length 1, expected struct RpcErrorObject with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct RpcErrorObject"},
  };
  for (const auto& c : cases) {
    auto r = platform::json::read<RpcErrorObject>(Value::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(ErrorRecords, NodeUnhealthyErrorData) {
  using orvane_rpc_client_api::custom_error::NodeUnhealthyErrorData;
  EXPECT_EQ(platform::json::read<NodeUnhealthyErrorData>(Value::parse(R"({"numSlotsBehind":12})"))->num_slots_behind,
            12u);
  // An unknown key is ignored, and the count stays unset instead of failing.
  EXPECT_EQ(platform::json::read<NodeUnhealthyErrorData>(Value::parse(R"({"other":1})"))->num_slots_behind,
            std::nullopt);
  // The record also reads from an array, taking the count by position.
  EXPECT_EQ(platform::json::read<NodeUnhealthyErrorData>(Value::parse(R"([7])"))->num_slots_behind, 7u);
  auto negative = platform::json::read<NodeUnhealthyErrorData>(Value::parse(R"({"numSlotsBehind":-1})"));
  ASSERT_FALSE(negative);
  // A negative count fails in the u64 reader, and the message names only that value.
  EXPECT_EQ(negative.error().text(), "invalid value: integer `-1`, expected u64");
  auto null_data = platform::json::read<NodeUnhealthyErrorData>(Value());
  ASSERT_FALSE(null_data);
  EXPECT_EQ(null_data.error().text(), "invalid type: null, expected struct NodeUnhealthyErrorData");
}

TEST(ErrorRecords, RpcSimulateTransactionResult) {
  auto empty = platform::json::read<RpcSimulateTransactionResult>(Value::object());
  ASSERT_TRUE(empty) << empty.error().text();
  // An empty object reads as a default-built result with every field absent.
  EXPECT_EQ(*empty, RpcSimulateTransactionResult{});

  // accounts [null] reads as one absent account, returnData null as absent, the nested blockhash
  // is read as its own record, and newerField is skipped.
  auto full = platform::json::read<RpcSimulateTransactionResult>(Value::parse(R"({
      "err": "BlockhashNotFound", "logs": ["a", "b"], "accounts": [null], "unitsConsumed": 5,
      "returnData": null, "innerInstructions": [], "replacementBlockhash": {"blockhash": "h", "lastValidBlockHeight": 3},
      "newerField": {"ignored": true}})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(platform::debug(*full),
            "RpcSimulateTransactionResult { err: Some(" +
                platform::debug(orvane_transaction_error::TransactionError(
                    orvane_transaction_error::TransactionError::Kind::BlockhashNotFound)) +
                "), logs: Some([\"a\", \"b\"]), accounts: Some([None]), units_consumed: Some(5), return_data: None, "
                "inner_instructions: Some([]), replacement_blockhash: Some(RpcBlockhash { blockhash: \"h\", "
                "last_valid_block_height: 3 }) }");

  struct Case {
    Value json;
    const char* error;
  };
  const Case cases[] = {
      {Value(), "invalid type: null, expected struct RpcSimulateTransactionResult"},
      {Value("text"), "invalid type: string \"text\", expected struct RpcSimulateTransactionResult"},
      {Value::parse(R"({"unitsConsumed":-1})"), "invalid value: integer `-1`, expected u64"},
      {Value::parse(R"({"replacementBlockhash":{"blockhash":"h"}})"), "missing field `lastValidBlockHeight`"},
      {Value::parse(R"([null,null,null,null,null,null,null,null])"),
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = platform::json::read<RpcSimulateTransactionResult>(c.json);
    // Each case must fail, with the JSON printed when it does not.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

}  // namespace
