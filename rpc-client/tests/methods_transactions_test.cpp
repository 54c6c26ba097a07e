// Blockhash read, transaction send and transaction lookup against a fake node.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "testing/fake_node.hpp"
#include "testing/json.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

namespace {

namespace rc = orvane_rpc_client::nonblocking::rpc_client;
using orvane_hash::Hash;
using orvane_rpc_client_api::client_error::ErrorKind;
using orvane_rpc_client_api::config::RpcSendTransactionConfig;
using orvane_rpc_client_api::config::RpcTransactionConfig;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_sdk::commitment_config::CommitmentConfig;
using orvane_sdk::commitment_config::CommitmentLevel;
using orvane_sdk::transaction::Transaction;
using orvane_signature::Signature;
using orvane_transaction_status_client_types::UiTransactionEncoding;
using platform::json::Value;
using poller_testing::FakeNode;
using poller_testing::json;
using poller_testing::LogCapture;
using poller_testing::Reply;
using poller_testing::run_async;
using rc::RpcClient;
using Kind = RpcRequest::Kind;

// The messages of the client's DEBUG records.
constexpr std::string_view kClientDebug = "orvane_rpc_client::nonblocking::rpc_client=debug";
constexpr std::string_view kDebugMarker = "DEBUG orvane_rpc_client::nonblocking::rpc_client: ";

Signature signature_of(std::uint8_t fill) {
  Signature::Bytes b{};
  b.fill(fill);
  return Signature(b);
}

Hash hash_of(std::uint8_t fill) {
  Hash::Bytes b{};
  b.fill(fill);
  return Hash(b);
}

Value params_of(const FakeNode& node) {
  const auto requests = node.requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? Value() : requests.back().json.at("params");
}

// ---- blockhash read ----

Reply blockhash_answer(const std::string& value) {
  return Reply::with_result(json(R"({"context":{"slot":1},"value":)" + value + "}"));
}

// A client built from only a URL sends `finalized`, the commitment it holds by default. A new
// client numbers its first request with id 0. The expected body also fixes the key order of the
// request.
TEST(LatestBlockhash, UsesTheClientCommitmentByDefault) {
  FakeNode node;
  const Hash hash = hash_of(5);
  node.push("getLatestBlockhash",
            blockhash_answer(R"({"blockhash":")" + hash.to_string() + R"(","lastValidBlockHeight":9})"));
  auto r = run_async(rc::get_latest_blockhash(RpcClient::create(node.url())));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(*r, hash);
  EXPECT_EQ(node.requests().at(0).body,
            R"({"jsonrpc":"2.0","id":0,"method":"getLatestBlockhash","params":[{"commitment":"finalized"}]})");
}

// The answer uses array form for both the envelope and the value, and the test expects them read
// by position. The height is the largest u64, to show that it comes back whole rather than
// narrowed.
TEST(LatestBlockhash, WithCommitmentYieldsHashAndHeight) {
  FakeNode node;
  const Hash hash = hash_of(6);
  node.push("getLatestBlockhash",
            Reply::with_result(json(R"([{"slot":3},[")" + hash.to_string() + R"(",18446744073709551615]])")));
  auto r =
      run_async(rc::get_latest_blockhash_with_commitment(RpcClient::create(node.url()), CommitmentConfig::confirmed()));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(*r, (rc::LatestBlockhash{hash, 18446744073709551615u}));
  EXPECT_EQ(params_of(node), json(R"([{"commitment":"confirmed"}])"));
}

// There are three texts that are not 32-byte hashes. The first, 45 '1's, decodes in base58 to 45
// zero bytes, which is too long. The second is a valid base58 text of only 31 bytes. The third,
// "0OIl", holds characters outside the base58 alphabet.
TEST(LatestBlockhash, TextThatIsNoHashIsAParseError) {
  const std::vector<std::uint8_t> short_bytes(31, 1);
  for (const std::string& text :
       {std::string(45, '1'), platform::codec::base58_encode(short_bytes), std::string("0OIl")}) {
    FakeNode node;
    node.push("getLatestBlockhash", blockhash_answer(R"({"blockhash":")" + text + R"(","lastValidBlockHeight":9})"));
    auto r = run_async(rc::get_latest_blockhash(RpcClient::create(node.url())));
    ASSERT_FALSE(r) << text;
    // Too long, too short and undecodable all end in the same parse error, which names Hash and
    // keeps the GetLatestBlockhash request kind.
    EXPECT_EQ(r.error().to_string(), "parse error: expected Hash");
    EXPECT_EQ(platform::debug(r.error()),
              "Error { request: Some(GetLatestBlockhash), kind: RpcError(ParseError(\"Hash\")) }");
  }
}

// The two queued answers are used in order, one by each pass of the loop. The first lacks
// lastValidBlockHeight and the second lacks value. Both give a JsonError rather than a ParseError.
TEST(LatestBlockhash, UnreadableAnswerIsAJsonError) {
  FakeNode node;
  node.push("getLatestBlockhash", blockhash_answer(R"({"blockhash":")" + hash_of(1).to_string() + R"("})"));
  node.push("getLatestBlockhash", Reply::with_result(json(R"({"context":{"slot":7}})")));
  for (const char* text : {"missing field `lastValidBlockHeight`", "missing field `value`"}) {
    auto r = run_async(rc::get_latest_blockhash(RpcClient::create(node.url())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
    EXPECT_NE(r.error().kind().get<ErrorKind::JsonError>(), nullptr);
    EXPECT_EQ(r.error().request(), RpcRequest(Kind::GetLatestBlockhash));
  }
}

// ---- transaction send ----

class Send : public ::testing::Test {
 protected:
  // The transaction carries two signatures: the known one first and a default-built one second.
  // Only the first is what a send must get back from the node.
  Send() { tx.signatures = {orvane_signature::TypedSignature::from_ed25519(signature), {}}; }

  // Each call makes a new client for the fixture's node, so request ids start again at 0.
  rc::Call<Signature> send(RpcSendTransactionConfig config) {
    return rc::send_transaction_with_config(RpcClient::create(node.url()), tx, config);
  }
  // This config skips preflight and sets a processed preflight commitment. It leaves encoding,
  // maxRetries and minContextSlot unset, so the tests can see what the client puts in their place.
  static RpcSendTransactionConfig sweep_config() {
    RpcSendTransactionConfig c;
    c.skip_preflight = true;
    c.preflight_commitment = CommitmentLevel::Processed;
    return c;
  }
  // These are the serialized bytes that a request must carry, already encoded. On a serialize
  // failure the expectation fails and an empty vector comes back, so the later comparison fails as
  // well.
  std::vector<std::uint8_t> wire() const {
    auto bytes = tx.serialize();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  FakeNode node;
  Transaction tx;
  const Signature signature = signature_of(0x42);
};

// An unset encoding goes out as "base64" and the transaction text is encoded to match. The unset
// maxRetries and minContextSlot are written as explicit nulls, not left out.
TEST_F(Send, SweepConfigGoesOutCompletedWithBase64) {
  node.push("sendTransaction", Reply::with_result(signature.to_string()));
  auto r = run_async(send(sweep_config()));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(*r, signature);
  EXPECT_EQ(node.requests().at(0).body,
            R"({"jsonrpc":"2.0","id":0,"method":"sendTransaction","params":[")" +
                platform::codec::base64_encode(wire()) +
                R"(",{"skipPreflight":true,"preflightCommitment":"processed","encoding":"base64","maxRetries":null,)"
                R"("minContextSlot":null}]})");
}

// With an empty config the preflight commitment is filled with finalized, the client's commitment,
// and skipPreflight goes out false. The second part uses its own node, so params_of still sees
// exactly one request. It shows that explicit base58, retries and a u64-max slot are sent as
// given.
TEST_F(Send, UnsetCommitmentBecomesFinalizedAndSetFieldsStay) {
  node.push("sendTransaction", Reply::with_result(signature.to_string()));
  auto plain = run_async(send(RpcSendTransactionConfig{}));
  ASSERT_TRUE(plain) << platform::debug(plain.error());
  EXPECT_EQ(params_of(node).at(1), json(R"({"skipPreflight":false,"preflightCommitment":"finalized",)"
                                        R"("encoding":"base64","maxRetries":null,"minContextSlot":null})"));

  FakeNode other;
  other.push("sendTransaction", Reply::with_result(signature.to_string()));
  RpcSendTransactionConfig c;
  c.encoding = UiTransactionEncoding::Base58;
  c.max_retries = 3;
  c.min_context_slot = 18446744073709551615u;
  auto base58 = run_async(rc::send_transaction_with_config(RpcClient::create(other.url()), tx, c));
  ASSERT_TRUE(base58) << platform::debug(base58.error());
  EXPECT_EQ(params_of(other), Value::array({platform::codec::base58_encode(wire()),
                                            json(R"({"skipPreflight":false,"preflightCommitment":"finalized",)"
                                                 R"("encoding":"base58","maxRetries":3,)"
                                                 R"("minContextSlot":18446744073709551615})")}));
}

// A Json encoding is refused while the transaction is being encoded, before any request exists. So
// the error has no request kind and the node counts zero requests.
TEST_F(Send, EncodingThatCannotCarryTheTransactionSendsNothing) {
  RpcSendTransactionConfig c;
  c.encoding = UiTransactionEncoding::Json;
  auto r = run_async(send(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Custom: unsupported encoding: json. Supported encodings: base58, base64");
  EXPECT_FALSE(r.error().request().has_value());
  EXPECT_EQ(node.request_count(), 0u);
}

// Each case names the DEBUG records expected for one refusal. A -32002 preflight failure logs
// "code message", then one numbered line per log entry, then an empty record. Null logs give only
// the header, and empty logs give the header and the empty record. Any other code logs only the
// header. The "plain" case shows that braces in the message are logged as written, not filled in
// as a format.
TEST_F(Send, RefusalsAreLoggedAndReturnedUnchanged) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> records;
  };
  const std::string preflight = R"({"err":"BlockhashNotFound","accounts":null,"logs":)";
  const Case cases[] = {
      {"two logs",
       Reply::with_error(-32002, "refused", json(preflight + R"(["A","B"]})")),
       {"-32002 refused", "  1: A", "  2: B", ""}},
      {"logs null", Reply::with_error(-32002, "refused", json(preflight + "null}")), {"-32002 refused"}},
      {"no logs", Reply::with_error(-32002, "refused", json(preflight + "[]}")), {"-32002 refused", ""}},
      {"unhealthy",
       Reply::with_error(-32005, "Node is behind", json(R"({"numSlotsBehind":4})")),
       {"-32005 Node is behind"}},
      {"plain", Reply::with_error(7, "{} braces {0}"), {"7 {} braces {0}"}},
  };
  // Every case gets its own node and log capture, so records from one case cannot spill into the
  // next.
  for (const auto& c : cases) {
    FakeNode refusing;
    refusing.push("sendTransaction", c.reply);
    LogCapture logs(kClientDebug);
    auto r = run_async(rc::send_transaction_with_config(RpcClient::create(refusing.url()), tx, sweep_config()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(logs.messages(kDebugMarker), c.records) << c.name;
    EXPECT_EQ(r.error().request(), RpcRequest(Kind::SendTransaction)) << c.name;
    const auto* rpc = r.error().kind().rpc_error();
    ASSERT_NE(rpc, nullptr) << c.name;
    // In every case the refusal keeps its full response-error form and is not folded into another
    // kind.
    EXPECT_TRUE(std::holds_alternative<orvane_rpc_client_api::request::RpcError::RpcResponseError>(rpc->value));
  }
}

TEST_F(Send, LogNumbersAreRightAlignedInThreeColumns) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 1000; ++i) lines.push_back("line " + std::to_string(i));
  Value data = json(R"({"err":null})");
  data["logs"] = lines;
  node.push("sendTransaction", Reply::with_error(-32002, "m", data));
  LogCapture logs(kClientDebug);
  ASSERT_FALSE(run_async(send(sweep_config())));
  const auto records = logs.messages(kDebugMarker);
  ASSERT_EQ(records.size(), 1002u);
  EXPECT_EQ(records[1], "  1: line 1");
  EXPECT_EQ(records[10], " 10: line 10");
  EXPECT_EQ(records[100], "100: line 100");
  EXPECT_EQ(records[1000], "1000: line 1000");
  EXPECT_EQ(records[1001], "");
}

// A result of the wrong type gives a JsonError and a 503 gives an HttpError. Both keep the
// SendTransaction kind, and neither writes any DEBUG record, because only RPC refusals are logged.
TEST_F(Send, OtherFailuresAreNotLogged) {
  LogCapture logs(kClientDebug);
  node.push("sendTransaction", Reply::with_result(5));
  auto number = run_async(send(sweep_config()));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().to_string(), "invalid type: integer `5`, expected a string");
  EXPECT_NE(number.error().kind().get<ErrorKind::JsonError>(), nullptr);
  EXPECT_EQ(number.error().request(), RpcRequest(Kind::SendTransaction));

  node.push("sendTransaction", Reply::with_status(503));
  auto status = run_async(send(sweep_config()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().request(), RpcRequest(Kind::SendTransaction));
  EXPECT_NE(status.error().kind().get<ErrorKind::HttpError>(), nullptr);
  EXPECT_TRUE(logs.messages(kDebugMarker).empty());
}

// The node must answer with the transaction's first signature. Both the mismatch and the too-long
// text come back with no request kind.
TEST_F(Send, TheNodeMustAnswerWithTheFirstSignature) {
  node.push("sendTransaction", Reply::with_result(signature_of(0x43).to_string()));
  auto other = run_async(send(sweep_config()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "RPC request error: RPC node returned mismatched signature " +
                                           signature_of(0x43).to_string() + ", expected " + signature.to_string());
  EXPECT_FALSE(other.error().request().has_value());

  // A run of 89 '1's is readable base58 but too long for a typed signature, so it fails as a parse
  // error.
  node.push("sendTransaction", Reply::with_result(std::string(89, '1')));
  auto long_text = run_async(send(sweep_config()));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().to_string(), "parse error: expected Invalid typed signature length");
  EXPECT_EQ(platform::debug(long_text.error()),
            "Error { request: None, kind: RpcError(ParseError(\"Invalid typed signature length\")) }");
}

// ---- transaction lookup ----

constexpr const char* kLookup =
    R"({"slot":12,"blockTime":null,"transaction":["AQID","base64"],"version":0,)"
    R"("meta":{"err":"AccountInUse","status":{"Err":"AccountInUse"},"fee":5000,"preBalances":[],"postBalances":[],"computeUnitsConsumed":150}})";

// The result's meta holds an error, yet the call succeeds. The request carries the signature text
// first, then the config with encoding, commitment and maxSupportedTransactionVersion in that
// order.
TEST(TransactionLookup, SendsSignatureAndConfigAndYieldsTheRecord) {
  FakeNode node;
  node.push("getTransaction", Reply::with_result(json(kLookup)));
  const Signature signature = signature_of(9);
  RpcTransactionConfig config;
  config.encoding = UiTransactionEncoding::Base64;
  config.commitment = CommitmentConfig::confirmed();
  config.max_supported_transaction_version = 0;
  auto r = run_async(rc::get_transaction_with_config(RpcClient::create(node.url()), signature, config));
  ASSERT_TRUE(r) << platform::debug(r.error());  // a failed transaction is still a found one
  EXPECT_EQ(r->slot, 12u);
  ASSERT_TRUE(r->transaction.meta.has_value());
  EXPECT_EQ(node.requests().at(0).body,
            R"({"jsonrpc":"2.0","id":0,"method":"getTransaction","params":[")" + signature.to_string() +
                R"(",{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}]})");
}

// A null result is an error here, not an empty "not found" value. So are an array and an object
// without a transaction field; each is a JsonError tagged GetTransaction.
TEST(TransactionLookup, NullOrUnreadableResultIsAJsonError) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {"[12]", "invalid type: sequence, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {R"({"slot":1})", "missing field `transaction`"},
  };
  for (const auto& [result, text] : cases) {
    FakeNode node;
    node.push("getTransaction", Reply::with_result(json(result)));
    auto r = run_async(
        rc::get_transaction_with_config(RpcClient::create(node.url()), signature_of(1), RpcTransactionConfig{}));
    ASSERT_FALSE(r) << result;
    EXPECT_EQ(r.error().to_string(), text);
    EXPECT_NE(r.error().kind().get<ErrorKind::JsonError>(), nullptr);
    EXPECT_EQ(r.error().request(), RpcRequest(Kind::GetTransaction));
  }
}

}  // namespace
