// Account read, node list and the cross-chain submissions against a fake node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "testing/fake_node.hpp"
#include "testing/json.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

namespace {

namespace rc = orvane_rpc_client::nonblocking::rpc_client;
using orvane_cross_chain_primitives::types::u256::U256;
using orvane_pubkey::Pubkey;
using orvane_rpc_client_api::client_error::Error;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_sdk::commitment_config::CommitmentConfig;
using platform::json::Value;
using poller_testing::FakeNode;
using poller_testing::json;
using poller_testing::LogCapture;
using poller_testing::Reply;
using poller_testing::run_async;
using rc::CrossChainResponse;
using rc::RpcClient;
using Kind = RpcRequest::Kind;

// The log target of the client's records.
constexpr std::string_view kClient = "orvane_rpc_client::nonblocking::rpc_client";

// Every key byte is set to fill, giving fixed, distinct keys: 7 for the account read, 9 for the
// owner, 3 for the submitting user, 1 for the refused read.
Pubkey key_of(std::uint8_t fill) {
  Pubkey::Bytes b{};
  b.fill(fill);
  return Pubkey(b);
}

// Level-3 zstd frame cut to its compressed length, then base64: the text form of the base64+zstd
// encoding the client asks for.
std::string zstd_base64(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  // ZSTD_compress returns an error code instead of a size on failure; EXPECT records it without
  // stopping, so out is then resized to that code.
  const std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return platform::codec::base64_encode(out);
}

// Data goes as a [text, encoding] pair; rentEpoch is the largest u64 (18446744073709551615) and
// space is 3, so both the upper range and the optional space field are exercised.
std::string account_json(const std::string& data, const std::string& owner) {
  return R"({"lamports":42,"data":[")" + data + R"(","base64+zstd"],"owner":")" + owner +
         R"(","executable":true,"rentEpoch":18446744073709551615,"space":3})";
}

// ---- account read ----

class AccountRead : public ::testing::Test {
 protected:
  // A fresh client per read, so each read's request has id 0.
  rc::Call<rc::Response<std::optional<orvane_account::Account>>> read() {
    return rc::get_account_with_commitment(RpcClient::create(node.url()), key, CommitmentConfig::confirmed());
  }

  FakeNode node;
  const Pubkey key = key_of(7);
  const Pubkey owner = key_of(9);
};

TEST_F(AccountRead, SendsTheKeyAndConfigAndDecodesTheAccount) {
  // TRACE is needed to capture the response record the client writes for each account read.
  LogCapture logs("orvane_rpc_client::nonblocking::rpc_client=trace");
  node.push("getAccountInfo", Reply::with_result(json(R"({"context":{"slot":99,"apiVersion":"2.1.6"},"value":)" +
                                                      account_json(zstd_base64({1, 2, 3}), owner.to_string()) + "}")));
  auto r = run_async(read());
  ASSERT_TRUE(r) << platform::debug(r.error());

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Params are the key as a string, then a config object with base64+zstd, null dataSlice,
  // confirmed commitment and null minContextSlot, in that key order.
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":0,"method":"getAccountInfo","params":[")" + key.to_string() +
                                  R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed",)"
                                  R"("minContextSlot":null}]})");
  EXPECT_EQ(r->context.slot, 99u);
  ASSERT_TRUE(r->context.api_version.has_value());
  // The data comes back decompressed to {1, 2, 3}; space from the answer is not part of Account.
  EXPECT_EQ(r->value, (orvane_account::Account{42, {1, 2, 3}, owner, true, 18446744073709551615u}));

  const auto messages = logs.records(kClient);
  ASSERT_EQ(messages.size(), 1u);
  // The trace shows the answer before decoding: still the compressed base64 text, with space as
  // Some(3).
  EXPECT_EQ(messages[0], "TRACE Response account " + key.to_string() +
                             " Some(UiAccount { lamports: 42, data: Binary(\"" + zstd_base64({1, 2, 3}) +
                             "\", Base64Zstd), owner: \"" + owner.to_string() +
                             "\", executable: true, rent_epoch: 18446744073709551615, space: Some(3) })");
}

TEST_F(AccountRead, NoAccountIsASuccessWithoutValue) {
  // All five succeed with slot 7 and no value: null value, no value field, the array form
  // [context, value], and the two that read but do not decode.
  const std::string cases[] = {
      R"({"context":{"slot":7},"value":null})",
      R"({"context":{"slot":7}})",
      R"([{"slot":7},null])",
      // Data that does not decompress, and an owner that is not a key: read, but not decoded.
      R"({"context":{"slot":7},"value":)" + account_json("AAAAAAAA", owner.to_string()) + "}",
      R"({"context":{"slot":7},"value":)" + account_json(zstd_base64({1}), std::string(45, '1')) + "}",
  };
  for (const auto& result : cases) {
    // A capture per case, so each read is checked for exactly one trace record of its own.
    LogCapture logs("trace");
    node.push("getAccountInfo", Reply::with_result(json(result)));
    auto r = run_async(read());
    ASSERT_TRUE(r) << result << ": " << platform::debug(r.error());
    EXPECT_EQ(r->context.slot, 7u);
    EXPECT_FALSE(r->value.has_value()) << result;
    const auto messages = logs.records(kClient);
    ASSERT_EQ(messages.size(), 1u) << result;
    EXPECT_EQ(messages[0].rfind("TRACE Response account " + key.to_string() + " ", 0), 0u) << messages[0];
  }
  LogCapture logs("trace");
  node.push("getAccountInfo", Reply::with_result(json(cases[0])));
  ASSERT_TRUE(run_async(read()));
  // When the value is null the record ends in " None".
  EXPECT_EQ(logs.records(kClient), std::vector<std::string>{"TRACE Response account " + key.to_string() + " None"});
}

TEST_F(AccountRead, NullResultIsAccountNotFound) {
  // A null result as a whole, unlike a null value, fails as AccountNotFound of kind ForUser with
  // no request kind.
  node.push("getAccountInfo", Reply::with_result(nullptr));
  auto r = run_async(read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "AccountNotFound: pubkey=" + key.to_string());
  EXPECT_EQ(platform::debug(r.error()),
            "Error { request: None, kind: RpcError(ForUser(\"AccountNotFound: pubkey=" + key.to_string() + "\")) }");
}

TEST_F(AccountRead, FailedCallIsWrappedIntoAccountNotFound) {
  // A failed call's text is prefixed with "AccountNotFound: pubkey=<key>: ", and its kind becomes
  // ForUser in place of the response error.
  node.push("getAccountInfo", Reply::with_error(-32005, "behind", json(R"({"numSlotsBehind":3})")));
  auto r = run_async(read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "AccountNotFound: pubkey=" + key.to_string() + ": RPC response error -32005: behind; ");
  EXPECT_FALSE(r.error().request().has_value());
  ASSERT_NE(r.error().kind().rpc_error(), nullptr);
  EXPECT_TRUE(
      std::holds_alternative<orvane_rpc_client_api::request::RpcError::ForUser>(r.error().kind().rpc_error()->value));
}

// A loopback port that refuses connections: bound, never listening, and held so nothing else
// can take it while the test runs.
class RefusingPort {
 public:
  // Bound but never listening, so a connect to this port is refused. A failed socket or bind is
  // only reported, and port() then stays 0.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    // Closing the socket releases the port at the end of the test.
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(AccountReadTransport, RefusedConnectionKeepsTheTokenOut) {
  RefusingPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/?token=s3cr3t";
  const Pubkey key = key_of(1);
  // The same method sent directly gives the bare transport error that the account read should
  // wrap.
  auto direct = run_async(RpcClient::create(url).send<Value>(Kind::GetAccountInfo, Value::array()));
  ASSERT_FALSE(direct);
  auto r = run_async(rc::get_account_with_commitment(RpcClient::create(url), key, CommitmentConfig::confirmed()));
  ASSERT_FALSE(r);
  // curl says how long each attempt took ("after 0 ms"), which differs between the two.
  const auto timeless = [](std::string text) {
    return std::regex_replace(text, std::regex(" after [0-9]+ ms"), " after N ms");
  };
  // The wrapped text must equal the AccountNotFound prefix plus the direct error, once the attempt
  // times are masked.
  EXPECT_EQ(timeless(r.error().to_string()),
            timeless("AccountNotFound: pubkey=" + key.to_string() + ": " + direct.error().to_string()));
  EXPECT_NE(r.error().to_string().find("error sending request"), std::string::npos) << r.error().to_string();
  // The token must be absent from both the display and the debug form.
  EXPECT_EQ(r.error().to_string().find("s3cr3t"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(platform::debug(r.error()).find("s3cr3t"), std::string::npos);
}

TEST_F(AccountRead, UnreadableResultIsAJsonError) {
  // Results that are JSON but not a Response fail with the bare parse message, kind JsonError, and
  // no request kind.
  const std::pair<std::string, std::string> cases[] = {
      {"5", "invalid type: integer `5`, expected struct Response"},
      {R"({"value":null})", "missing field `context`"},
      {R"({"context":{"slot":7},"value":{"lamports":1}})", "missing field `data`"},
  };
  for (const auto& [result, text] : cases) {
    node.push("getAccountInfo", Reply::with_result(json(result)));
    auto r = run_async(read());
    ASSERT_FALSE(r) << result;
    EXPECT_EQ(r.error().to_string(), text);
    EXPECT_FALSE(r.error().request().has_value());
    EXPECT_NE(r.error().kind().get<orvane_rpc_client_api::client_error::ErrorKind::JsonError>(), nullptr) << result;
  }
}

// ---- node list ----

TEST(ClusterNodes, SendsNullParamsAndKeepsAnswerOrder) {
  FakeNode node;
  // Order is kept as answered (B, A, C, not sorted); a node without rpc has none, and a bracketed
  // IPv6 address parses.
  node.push("getClusterNodes",
            Reply::with_result(
                json(R"([{"pubkey":"B","rpc":"10.0.0.2:8899"},{"pubkey":"A"},{"pubkey":"C","rpc":"[fe80::7]:80"}])")));
  // A second reply for the second call, which gets an empty list.
  node.push("getClusterNodes", Reply::with_result(Value::array()));
  auto nodes = run_async(rc::get_cluster_nodes(RpcClient::create(node.url())));
  ASSERT_TRUE(nodes) << platform::debug(nodes.error());
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].pubkey, "B");
  EXPECT_EQ((*nodes)[0].rpc->to_string(), "10.0.0.2:8899");
  EXPECT_EQ((*nodes)[1].pubkey, "A");
  EXPECT_FALSE((*nodes)[1].rpc.has_value());
  EXPECT_EQ((*nodes)[2].rpc->to_string(), "[fe80::7]:80");
  // This method is sent with null params.
  EXPECT_EQ(node.requests().at(0).body, R"({"jsonrpc":"2.0","id":0,"method":"getClusterNodes","params":null})");

  auto empty = run_async(rc::get_cluster_nodes(RpcClient::create(node.url())));
  ASSERT_TRUE(empty) << platform::debug(empty.error());
  EXPECT_TRUE(empty->empty());
}

TEST(ClusterNodes, FailuresCarryTheRequestKind) {
  // A null, an object, or an address without a port each fail, and every failure carries
  // GetClusterNodes as its request.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "invalid type: null, expected a sequence"},
      {R"({"pubkey":"A"})", "invalid type: map, expected a sequence"},
      {R"([{"pubkey":"A"},{"pubkey":"B","rpc":"10.0.0.2"}])", "invalid socket address syntax"},
  };
  FakeNode node;
  for (const auto& [result, text] : cases) {
    node.push("getClusterNodes", Reply::with_result(json(result)));
    auto r = run_async(rc::get_cluster_nodes(RpcClient::create(node.url())));
    ASSERT_FALSE(r) << result;
    EXPECT_EQ(r.error().to_string(), text);
    EXPECT_EQ(r.error().request(), RpcRequest(Kind::GetClusterNodes));
  }
  node.push("getClusterNodes", Reply::with_error(-32601, "Method not found"));
  auto r = run_async(rc::get_cluster_nodes(RpcClient::create(node.url())));
  ASSERT_FALSE(r);
  // An RPC error carries the request kind too, and -32601 data reads as Empty.
  EXPECT_EQ(platform::debug(r.error()),
            "Error { request: Some(GetClusterNodes), kind: RpcError(RpcResponseError { code: -32601, message: "
            "\"Method not found\", data: Empty }) }");
}

// ---- cross-chain submissions ----

class Submission : public ::testing::Test {
 protected:
  // A fresh client per submission, so each sends one request with id 0.
  RpcClient client() { return RpcClient::create(node.url()); }
  // The parameters of the one request sent so far.
  Value sent_params() {
    const auto requests = node.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Value() : requests.back().json.at("params");
  }
  // Wraps value in a response with slot 5 in its context.
  static Reply answer(const char* value) {
    return Reply::with_result(json(std::string(R"({"context":{"slot":5},"value":)") + value + "}"));
  }

  FakeNode node;
  const Pubkey user = key_of(3);
};

TEST_F(Submission, SwapSendsSevenStringsInArgumentOrder) {
  node.push("submitCrossChainCompleteSwap", answer(R"("Submitted")"));
  // The chain id 8453 goes out as "8453" and the zero amount as "0": all seven params are strings,
  // in argument order.
  auto r = run_async(rc::submit_cross_chain_complete_swap(client(), 8453, "0xhash", "swap-1", user, "mintIn", "mintOut",
                                                          U256(std::uint64_t{0})));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(*r, CrossChainResponse::Submitted);
  EXPECT_EQ(node.requests().at(0).rpc_method, "submitCrossChainCompleteSwap");
  EXPECT_EQ(sent_params(), Value::array({"8453", "0xhash", "swap-1", user.to_string(), "mintIn", "mintOut", "0"}));
}

TEST_F(Submission, SwapWritesLargeAmountsInDecimal) {
  node.push("submitCrossChainCompleteSwap", answer(R"("Submitted")"));
  // The largest U256 (2^256 - 1) must go out as its full decimal string, not in hex or a shortened
  // form.
  const auto max = U256::from_dec_str("115792089237316195423570985008687907853269984665640564039457584007913129639935");
  ASSERT_TRUE(max);
  auto r = run_async(rc::submit_cross_chain_complete_swap(client(), 84532, "h", "", user, "a", "b", *max));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(sent_params().at(0), "84532");
  // An empty swap id is still sent, as an empty string.
  EXPECT_EQ(sent_params().at(2), "");
  EXPECT_EQ(sent_params().at(6), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
}

TEST_F(Submission, WithdrawalPutsTheUserThird) {
  // A variant given as an object with a null payload reads as that variant.
  node.push("submitCrossChainCompleteWithdrawal", answer(R"({"ValidationFailed":null})"));
  auto r = run_async(rc::submit_cross_chain_complete_withdrawal(client(), 101, "0xw", user, "wd-9", "origin"));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(*r, CrossChainResponse::ValidationFailed);
  EXPECT_EQ(node.requests().at(0).rpc_method, "submitCrossChainCompleteWithdrawal");
  // Withdrawal params: chain id, hash, user, withdrawal id, origin.
  EXPECT_EQ(sent_params(), Value::array({"101", "0xw", user.to_string(), "wd-9", "origin"}));
}

TEST_F(Submission, ClaimSendsThreeStrings) {
  // The claim answer in array form, [context, value], is read too.
  node.push("submitCrossChainClaim", Reply::with_result(json(R"([{"slot":7},"Duplicate"])")));
  auto r = run_async(rc::submit_cross_chain_claim(client(), 101, "0xc", user));
  ASSERT_TRUE(r) << platform::debug(r.error());
  EXPECT_EQ(*r, CrossChainResponse::Duplicate);  // a refusal, yet a success of the call
  EXPECT_EQ(node.requests().at(0).rpc_method, "submitCrossChainClaim");
  EXPECT_EQ(sent_params(), Value::array({"101", "0xc", user.to_string()}));
}

TEST_F(Submission, FailuresCarryTheRequestKind) {
  // Lowercase "submitted" is an unknown variant, since variant names must match exactly; the
  // JsonError still carries the request kind.
  node.push("submitCrossChainClaim", answer(R"("submitted")"));
  auto unknown = run_async(rc::submit_cross_chain_claim(client(), 101, "0xc", user));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().request(), RpcRequest(Kind::SubmitCrossChainClaim));
  EXPECT_NE(unknown.error().kind().get<orvane_rpc_client_api::client_error::ErrorKind::JsonError>(), nullptr);
  EXPECT_EQ(unknown.error().to_string().rfind("unknown variant `submitted`", 0), 0u) << unknown.error().to_string();

  // A response without value fails with "missing field `value`" and the withdrawal kind.
  node.push("submitCrossChainCompleteWithdrawal", Reply::with_result(json(R"({"context":{"slot":1}})")));
  auto missing = run_async(rc::submit_cross_chain_complete_withdrawal(client(), 101, "0xw", user, "wd", "o"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `value`");
  EXPECT_EQ(missing.error().request(), RpcRequest(Kind::SubmitCrossChainCompleteWithdrawal));

  // An RPC error keeps its plain text and gains the swap request kind.
  node.push("submitCrossChainCompleteSwap", Reply::with_error(-32000, "busy"));
  auto refused =
      run_async(rc::submit_cross_chain_complete_swap(client(), 101, "h", "s", user, "a", "b", U256(std::uint64_t{1})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "RPC response error -32000: busy; ");
  EXPECT_EQ(refused.error().request(), RpcRequest(Kind::SubmitCrossChainCompleteSwap));
}

}  // namespace
