/*
 * These tests check the nonblocking RpcClient against fake nodes. They check that it stays bound
 * to one URL with a finalized commitment, writes JSON-RPC bodies with ids that count up per
 * client, and reads each result as the type asked for. A shared atomic flag passed through
 * dropping() can mark an answer as unwanted. Then the exchange still completes on its connection,
 * but the answer is not parsed and a 429 is not followed by another request. Errors keep the
 * request kind, parameters must be an array or null, and a token in the URL never reaches error
 * texts or logs. The last test checks that serialize_and_encode accepts only base64 and base58.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_program/message/legacy.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_rpc_client/nonblocking/rpc_client.hpp"
#include "orvane_rpc_client_api/response.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "testing/fake_node.hpp"
#include "testing/http_responder.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

namespace {

using namespace std::chrono_literals;
using orvane_rpc_client::nonblocking::rpc_client::RpcClient;
using orvane_rpc_client::nonblocking::rpc_client::serialize_and_encode;
using orvane_rpc_client_api::client_error::Result;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_transaction_status_client_types::UiTransactionEncoding;
using platform::json::Value;
using poller_testing::FakeNode;
using poller_testing::Reply;
using poller_testing::run_async;
using Kind = RpcRequest::Kind;
using BlockhashResponse = orvane_rpc_client_api::response::Response<orvane_rpc_client_api::response::RpcBlockhash>;

TEST(RpcClient, BoundToOneUrlWithFinalizedCommitment) {
  const RpcClient client = RpcClient::create("http://127.0.0.1:1/?token=abc");
  EXPECT_EQ(client.url(), "http://127.0.0.1:1/?token=abc");
  EXPECT_EQ(client.commitment(), orvane_sdk::commitment_config::CommitmentConfig::finalized());
  // Transport statistics start equal to a default-built value, before any request is made.
  EXPECT_EQ(client.get_transport_stats(), orvane_rpc_client::rpc_sender::RpcTransportStats{});
}

TEST(RpcClient, ReadsTheResultAsTheRequestedType) {
  FakeNode node;
  node.push(
      "getLatestBlockhash",
      Reply::with_result(Value::parse(R"({"context":{"slot":7},"value":{"blockhash":"h","lastValidBlockHeight":9}})")));
  node.push("getSlot", Reply::with_result(12));
  const RpcClient client = RpcClient::create(node.url());

  auto blockhash = run_async(
      client.send<BlockhashResponse>(Kind::GetLatestBlockhash, Value::parse(R"([{"commitment":"finalized"}])")));
  ASSERT_TRUE(blockhash) << blockhash.error().to_string();
  EXPECT_EQ(blockhash->context.slot, 7u);
  // The blockhash "h" is read here as plain text: send<T> only decodes JSON into T and does not
  // check that the text is a hash.
  EXPECT_EQ(blockhash->value.blockhash, "h");
  EXPECT_EQ(blockhash->value.last_valid_block_height, 9u);

  auto slot = run_async(client.send<std::uint64_t>(Kind::GetSlot, nullptr));
  ASSERT_TRUE(slot) << slot.error().to_string();
  EXPECT_EQ(*slot, 12u);

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":0,"method":"getLatestBlockhash","params":[{"commitment":"finalized"}]})");
  // The second request gets id 1, and nullptr parameters are written as a JSON null.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":null})");
  EXPECT_EQ(client.get_transport_stats().request_count, 2u);
}

// A call whose answer nobody will read still ends its exchange, so its connection serves the next
// call, but its answer is not parsed (here it would not parse) and so not read as its type.
TEST(RpcClient, AnUnwantedAnswerIsNotParsedAndItsConnectionIsKept) {
  // The flag switches the responder from a malformed body to a valid slot answer, so only the
  // first exchange could fail to parse.
  std::atomic<bool> readable{false};
  poller_testing::HttpResponder node(
      [&readable](std::string_view) -> std::string {
        if (!readable) return "{not json";
        return R"({"jsonrpc":"2.0","result":12,"id":1})";
      },
      0ms);
  auto unwanted = std::make_shared<std::atomic<bool>>(true);
  const RpcClient client = RpcClient::create(node.url()).dropping(unwanted);

  auto dropped = run_async(client.send<std::uint64_t>(Kind::GetSlot, nullptr));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().to_string(), "Custom: the answer was not wanted");
  // The unwanted answer was still served in full, which left the connection ready for the next
  // call.
  EXPECT_EQ(node.served(), 1u);

  unwanted->store(false);
  readable = true;
  auto slot = run_async(client.send<std::uint64_t>(Kind::GetSlot, nullptr));
  ASSERT_TRUE(slot) << slot.error().to_string();
  EXPECT_EQ(*slot, 12u);
  EXPECT_EQ(node.served(), 2u);
  // Both exchanges used one accepted connection, so the dropped call did not close it.
  EXPECT_EQ(node.accepted(), 1u);
}

// A node that answers 429 is not sent the request again once nobody will read the answer,
// whether that was known when the 429 came or became known during the pause after it.
TEST(RpcClient, ARateLimitedCallWhoseAnswerIsUnwantedIsNotResent) {
  // The two runs set the flag either before the send or from the marker thread once the first
  // request arrives, during the one-second Retry-After pause. In both runs the node sees only one
  // request.
  for (const bool from_the_start : {true, false}) {
    SCOPED_TRACE(from_the_start ? "unwanted from the start" : "unwanted during the pause");
    FakeNode node;
    node.push("getSlot", Reply::with_status(429).header("Retry-After", "1"));
    node.push("getSlot", Reply::with_result(12));
    auto unwanted = std::make_shared<std::atomic<bool>>(from_the_start);
    const RpcClient client = RpcClient::create(node.url()).dropping(unwanted);
    std::thread marker([&] {
      while (node.request_count() == 0) std::this_thread::sleep_for(1ms);
      unwanted->store(true);
    });
    auto dropped = run_async(client.send<std::uint64_t>(Kind::GetSlot, nullptr));
    marker.join();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().to_string(), "Custom: the answer was not wanted");
    EXPECT_EQ(node.request_count(), 1u);
  }
}

// A call whose answer is still wanted, once no resend is: the 429 is its failure, sent once.
TEST(RpcClient, ARateLimitedCallNotToBeResentFailsWithTheStatus) {
  FakeNode node;
  node.push("getSlot", Reply::with_status(429).header("Retry-After", "1"));
  node.push("getSlot", Reply::with_result(12));
  auto resend = std::make_shared<std::atomic<bool>>(false);
  // No unwanted flag is given, only the second flag, which the marker sets once the first request
  // lands. Then the 429 is returned as the error and the queued slot reply is never fetched.
  const RpcClient client =
      RpcClient::create(node.url()).dropping(orvane_rpc_client::rpc_sender::Unwanted(nullptr, resend));
  std::thread marker([&] {
    while (node.request_count() == 0) std::this_thread::sleep_for(1ms);
    resend->store(true);
  });
  auto failed = run_async(client.send<std::uint64_t>(Kind::GetSlot, nullptr));
  marker.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "HTTP status client error (429 Too Many Requests) for url (" + node.url() + ")");
  EXPECT_EQ(node.request_count(), 1u);
}

// A body without a result is read as null, so it fails to parse as a Response. A string fails as
// u64. A -32005 error has its data read as NodeUnhealthy, with the slot count kept.
TEST(RpcClient, ErrorsCarryTheRequestKind) {
  FakeNode node;
  node.push("getLatestBlockhash", Reply::raw(200, R"({"jsonrpc":"2.0","id":0})"));
  node.push("getSlot", Reply::with_result("x"));
  node.push("getTransaction", Reply::with_error(-32005, "m", Value::parse(R"({"numSlotsBehind":42})")));
  const RpcClient client = RpcClient::create(node.url());

  auto missing = run_async(client.send<BlockhashResponse>(Kind::GetLatestBlockhash, Value::array()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(platform::debug(missing.error()),
            "Error { request: Some(GetLatestBlockhash), kind: JsonError(Error(\"invalid type: null, expected struct "
            "Response\")) }");

  auto wrong = run_async(client.send<std::uint64_t>(Kind::GetSlot, Value::array()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(wrong.error().request(), RpcRequest(Kind::GetSlot));

  auto unhealthy = run_async(client.send<Value>(Kind::GetTransaction, Value::array()));
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().to_string(), "RPC response error -32005: m; ");
  EXPECT_EQ(platform::debug(unhealthy.error()),
            "Error { request: Some(GetTransaction), kind: RpcError(RpcResponseError { code: -32005, message: \"m\", "
            "data: NodeUnhealthy { num_slots_behind: Some(42) } }) }");
}

TEST(RpcClient, RefusesParametersThatAreNeitherArrayNorNull) {
  FakeNode node;
  const RpcClient client = RpcClient::create(node.url());
  // Each of these is refused before sending: the error begins with "Custom: invalid type: ", keeps
  // the GetSlot kind, and the node counts no request.
  for (const Value& params : {Value::object(), Value(1), Value("x")}) {
    auto r = run_async(client.send<Value>(Kind::GetSlot, params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().request(), RpcRequest(Kind::GetSlot));
    EXPECT_EQ(r.error().to_string().rfind("Custom: invalid type: ", 0), 0u) << r.error().to_string();
  }
  EXPECT_EQ(node.request_count(), 0u);
}

TEST(RpcClient, TheTokenNeverShows) {
  std::optional<poller_testing::LogCapture> logs(std::in_place);

  // The node goes out of scope here, so refused_url points at a port that no longer answers.
  std::string refused_url;
  {
    FakeNode gone;
    refused_url = gone.url() + "?a=1&token=MARKER";
  }
  FakeNode node;
  // These replies are queued without a method name. The second client ends on a 429 and the third
  // gets the 500 that remains.
  for (int i = 0; i < 6; ++i) node.push("", Reply::with_status(429).header("Retry-After", "0"));
  node.push("", Reply::with_status(500));

  std::vector<std::string> texts;
  // Each URL adds three texts, so indices 0 to 2, 3 to 5 and 6 to 8 belong to the refused, second
  // and third clients.
  for (const std::string& url : {refused_url, node.url() + "?token=MARKER", node.url() + "?token=MARKER&b=2"}) {
    const RpcClient client = RpcClient::create(url);
    auto r = run_async(client.send<Value>(Kind::GetAccountInfo, Value::array()));
    ASSERT_FALSE(r) << url;
    texts.push_back(r.error().to_string());
    texts.push_back(platform::debug(r.error()));
    texts.push_back(r.error().to_error().text());
  }
  const auto lines = logs->lines();
  // Resetting the optional ends the capture once its lines have been copied.
  logs.reset();

  // Once the token is removed, a query left empty disappears entirely, while other parameters such
  // as b=2 or a=1 stay in the shown URL.
  EXPECT_EQ(texts[3], "HTTP status client error (429 Too Many Requests) for url (" + node.url() + ")");
  EXPECT_EQ(texts[6], "HTTP status server error (500 Internal Server Error) for url (" + node.url() + "?b=2)");
  EXPECT_NE(texts[0].find("?a=1): "), std::string::npos) << texts[0];
  EXPECT_EQ(lines.size(), 5u);
  for (const auto& t : texts) EXPECT_EQ(t.find("MARKER"), std::string::npos) << t;
  for (const auto& l : lines) EXPECT_EQ(l.find("MARKER"), std::string::npos) << l;
}

// The transaction has a unique payer, no instructions and no signatures filled in. Its own
// serialized bytes are the reference for both accepted encodings.
TEST(SerializeAndEncode, Base64AndBase58OnlyWithTheirTexts) {
  const auto payer = orvane_pubkey::Pubkey::new_unique();
  auto message = orvane_program::message::legacy::Message::create({}, payer);
  ASSERT_TRUE(message);
  const auto tx = orvane_sdk::transaction::Transaction::new_unsigned(*message);
  const auto bytes = tx.serialize();
  ASSERT_TRUE(bytes);

  auto b64 = serialize_and_encode(tx, UiTransactionEncoding::Base64);
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64, platform::codec::base64_encode(*bytes));
  auto b58 = serialize_and_encode(tx, UiTransactionEncoding::Base58);
  ASSERT_TRUE(b58);
  EXPECT_EQ(*b58, platform::codec::base58_encode(*bytes));

  auto json = serialize_and_encode(tx, UiTransactionEncoding::Json);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().to_string(), "Custom: unsupported encoding: json. Supported encodings: base58, base64");
  EXPECT_FALSE(json.error().request().has_value());
  auto parsed = serialize_and_encode(tx, UiTransactionEncoding::JsonParsed);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(),
            "Custom: unsupported encoding: jsonParsed. Supported encodings: base58, base64");

  auto oversized = tx;
  // A count of 70000 signatures makes serialization itself fail, and that failure is reported with
  // the "Serialization failed" prefix.
  oversized.signatures.resize(70000);
  auto failed = serialize_and_encode(oversized, UiTransactionEncoding::Base64);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("Custom: Serialization failed: ", 0), 0u) << failed.error().to_string();
}

}  // namespace
