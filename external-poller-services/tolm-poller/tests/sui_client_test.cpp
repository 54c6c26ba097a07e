#include "tolm_poller/sui_client.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_node.hpp"
#include "testing/run_async.hpp"

namespace {

using poller_testing::FakeNode;
using poller_testing::Reply;
using poller_testing::run_async;
using Json = nlohmann::ordered_json;
using tolm_poller::sui_client::SuiClient;

// Sixty-two zeros plus two hex digits give a 64-digit address; for example "0x" + kZeros62 + "02"
// is the canonical form of 0x2.
const std::string kZeros62(62, '0');

// The methods list holds one entry whose name is the number 7; the client leaves it out, so only
// the two string names reach methods().
Json discovery(Json version = "1.61.2") {
  return Json{{"openrpc", "1.2.6"},
              {"info", {{"title", "Sui JSON-RPC"}, {"version", std::move(version)}}},
              {"methods", Json::array({Json{{"name", "sui_getTransactionBlock"}}, Json{{"name", 7}},
                                       Json{{"name", "rpc.discover"}}})}};
}

// The two version headers carry the version that discovery() reported, so these checks hold only
// while that default stays "1.61.2".
void expect_sdk_headers(const poller_testing::RecordedRequest& r) {
  for (const char* name : {"client-target-api-version", "client-sdk-version"}) {
    ASSERT_NE(r.header(name), nullptr) << name;
    EXPECT_EQ(*r.header(name), "1.61.2") << name;
  }
  ASSERT_NE(r.header("client-sdk-type"), nullptr);
  EXPECT_EQ(*r.header("client-sdk-type"), "cpp");
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
}

// Queues exactly one discovery reply before building. A failed build throws, which ends the
// calling test instead of letting it go on without a client.
std::shared_ptr<SuiClient> built_client(FakeNode& node) {
  node.push("rpc.discover", Reply::with_result(discovery()));
  auto client = run_async(SuiClient::build(node.url()));
  if (!client) throw std::runtime_error(client.error().detailed());
  return *client;
}

// Canonical form pads every address to 64 lowercase hex digits and drops the space after commas,
// while primitives and vector stay as written. The refused inputs are an empty string, missing
// parts, a missing 0x, empty or unclosed type arguments, trailing text, a module that starts with
// a digit, the unknown primitive float, an empty address and very deep nesting.
TEST(SuiAddress, CanonicalStructTypes) {
  const std::string two = "0x" + kZeros62 + "02";
  const std::string three = "0x" + kZeros62 + "03";
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> good = {
      {"0x2::coin::Coin<0x2::sui::SUI>", two + "::coin::Coin<" + two + "::sui::SUI>"},
      {"0xAB::Pool_1::SwapEvent", "0x" + kZeros62 + "ab::Pool_1::SwapEvent"},
      {"0x2::m::S<u64, vector<0x3::a::B>, bool>", two + "::m::S<u64,vector<" + three + "::a::B>,bool>"},
      {two + "::m::S", two + "::m::S"},
  };
  for (const auto& c : good) {
    auto got = tolm_poller::sui_client::canonical_struct_type(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.canonical) << c.text;
  }
  // Builds 201 open brackets: S< plus 200 vector<. The parser refuses this depth, although each
  // bracket is closed.
  std::string deep = "0x2::m::S<";
  for (int i = 0; i < 200; ++i) deep += "vector<";
  deep += "u8";
  for (int i = 0; i < 200; ++i) deep += ">";
  deep += ">";
  // Each const char* is copied into a std::string `bad`. deep.c_str() stays valid because deep
  // outlives the loop.
  for (const std::string bad : {"", "0x2::m", "coin::Coin", "2::m::S", "0x2::m::S<>", "0x2::m::S<u64", "0x2::m::S x",
                                "0x2::1m::S", "0x2::m::S<float>", "0x::m::S", deep.c_str()}) {
    EXPECT_FALSE(tolm_poller::sui_client::canonical_struct_type(bad)) << bad;
  }
}

// A single recorded request shows that build sends the discovery probe and nothing else. The names
// keep their discovery order without the non-string entry.
TEST(SuiClient, BuildProbesTheNodeOnceWithDiscover) {
  FakeNode node;
  const auto client = built_client(node);
  EXPECT_EQ(client->api_version(), "1.61.2");
  EXPECT_EQ(client->methods(), (std::vector<std::string>{"sui_getTransactionBlock", "rpc.discover"}));

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].rpc_method, "rpc.discover");
  EXPECT_EQ(requests[0].json["jsonrpc"], "2.0");
  EXPECT_TRUE(requests[0].json.contains("id"));
  EXPECT_EQ(requests[0].json["params"], Json::array());
  expect_sdk_headers(requests[0]);
}

// Each case uses a fresh node holding one reply, so a request count of 1 proves that build never
// retries. A numeric version, a missing info and an array result all give the version message,
// while a methods object gives the "information" message.
TEST(SuiClient, BuildFailsOnEveryUnusableDiscoveryAnswerWithoutRetrying) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;  // the error's own text, or its start when `prefix`
    bool prefix;
  };
  Json no_info = discovery();
  no_info.erase("info");
  Json methods_object = discovery();
  methods_object["methods"] = Json::object();
  const std::vector<Case> cases = {
      {"version is a number", Reply::with_result(discovery(7)),
       "Fail parsing server version from rpc.discover endpoint.", false},
      {"no info", Reply::with_result(no_info), "Fail parsing server version from rpc.discover endpoint.", false},
      {"result not an object", Reply::with_result(Json::array()),
       "Fail parsing server version from rpc.discover endpoint.", false},
      {"methods is an object", Reply::with_result(methods_object),
       "Fail parsing server information from rpc.discover endpoint.", false},
      {"JSON-RPC error", Reply::with_error(-32601, "Method not found"),
       R"(JSON-RPC error: {"code":-32601,"message":"Method not found"})", false},
      {"HTTP status", Reply::with_status(503), "HTTP status server error (503", true},
      {"not JSON", Reply::raw(200, "<html>"), "Invalid JSON-RPC response: ", true},
      {"no result", Reply::raw(200, R"({"jsonrpc":"2.0","id":1})"), "Invalid JSON-RPC response: missing field `result`",
       false},
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.push("rpc.discover", c.reply);
    auto client = run_async(SuiClient::build(node.url()));
    ASSERT_FALSE(client) << c.name;
    if (c.prefix) {
      // rfind(text, 0) == 0 is a starts-with test, used for messages that carry a variable tail.
      EXPECT_EQ(client.error().text().rfind(c.text, 0), 0u) << c.name << ": " << client.error().text();
    } else {
      EXPECT_EQ(client.error().text(), c.text) << c.name;
    }
    EXPECT_EQ(node.request_count(), 1u) << c.name;
  }
}

// The node is destroyed at the end of this block, so its URL names a port that no longer answers.
// An ftp scheme and text that is no URL are refused too.
TEST(SuiClient, BuildFailsOnUnusableOrClosedUrls) {
  std::string closed_url;
  {
    FakeNode gone;
    closed_url = gone.url();
  }
  for (const std::string& url : {closed_url, std::string("ftp://127.0.0.1/"), std::string("not a url")}) {
    auto client = run_async(SuiClient::build(url));
    EXPECT_FALSE(client) << url;
  }
}

// The package id "0x2" and the type address 0xA come back padded to 64 digits, and the second
// event, which has no parsedJson, reads as null. The params dump checks the exact option names and
// order, and the two requests must use different JSON-RPC ids.
TEST(SuiClient, FetchesTransactionBlocksWithEveryOption) {
  FakeNode node;
  const auto client = built_client(node);
  const Json block = {
      {"digest", "D1"},
      {"effects", {{"messageVersion", "v1"}, {"status", {{"status", "failure"}, {"error", "MoveAbort"}}}}},
      {"events", Json::array({Json{{"id", {{"txDigest", "D1"}, {"eventSeq", "0"}}},
                                   {"packageId", "0x2"},
                                   {"transactionModule", "liquidity_pool"},
                                   {"type", "0xA::liquidity_pool::SwapEvent<0x2::sui::SUI>"},
                                   {"parsedJson", {{"output_amount", "5"}}}},
                              Json{{"packageId", "0x" + kZeros62 + "03"}, {"type", "0x3::m::E"}}})},
  };
  node.push("sui_getTransactionBlock", Reply::with_result(block));

  auto got = run_async(client->get_transaction_block("D1"));
  ASSERT_TRUE(got) << got.error().detailed();
  EXPECT_EQ(got->digest, "D1");
  EXPECT_EQ(got->effects_status, "failure");
  ASSERT_TRUE(got->events);
  ASSERT_EQ(got->events->size(), 2u);
  EXPECT_EQ((*got->events)[0].package_id, "0x" + kZeros62 + "02");
  EXPECT_EQ((*got->events)[0].type, "0x" + kZeros62 + "0a::liquidity_pool::SwapEvent<0x" + kZeros62 + "02::sui::SUI>");
  EXPECT_EQ((*got->events)[0].parsed_json, (Json{{"output_amount", "5"}}));
  EXPECT_TRUE((*got->events)[1].parsed_json.is_null());

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rpc_method, "sui_getTransactionBlock");
  EXPECT_EQ(requests[1].json["params"].dump(),
            R"(["D1",{"showInput":true,"showRawInput":true,"showEffects":true,"showEvents":true,)"
            R"("showObjectChanges":true,"showBalanceChanges":true,"showRawEffects":true}])");
  EXPECT_NE(requests[0].json["id"], requests[1].json["id"]);
  expect_sdk_headers(requests[1]);
}

// A missing events member and a null one both read as no events, and missing effects read as no
// effects status. After that, each malformed result must fail with the fixed prefix followed by
// the named piece.
TEST(SuiClient, ReadsMissingEventsAsNoneAndRefusesUnreadableBlocks) {
  FakeNode node;
  const auto client = built_client(node);
  node.push("sui_getTransactionBlock", Reply::with_result(Json{{"digest", "D"}}));
  node.push("sui_getTransactionBlock", Reply::with_result(Json{{"digest", "D"}, {"events", nullptr}}));
  for (int i = 0; i < 2; ++i) {
    auto got = run_async(client->get_transaction_block("D"));
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_FALSE(got->events);
    EXPECT_FALSE(got->effects_status);
  }

  const std::vector<std::pair<Json, std::string>> bad = {
      {nullptr, "invalid type: null"},
      {Json{{"events", Json::array()}}, "missing field `digest`"},
      {Json{{"digest", "D"}, {"events", Json::object()}}, "invalid type: map"},
      {Json{{"digest", "D"}, {"events", Json::array({Json{{"packageId", "0xZZ"}, {"type", "0x2::m::E"}}})}},
       "invalid packageId \"0xZZ\""},
      {Json{{"digest", "D"}, {"events", Json::array({Json{{"packageId", "0x2"}, {"type", "u64"}}})}},
       "invalid event type \"u64\""},
      {Json{{"digest", "D"}, {"events", Json::array({Json{{"type", "0x2::m::E"}}})}}, "missing field `packageId`"},
  };
  for (const auto& [result, piece] : bad) {
    node.push("sui_getTransactionBlock", Reply::with_result(result));
    auto got = run_async(client->get_transaction_block("D"));
    ASSERT_FALSE(got) << result.dump();
    EXPECT_EQ(got.error().text().rfind("Failed to read the transaction block response: " + piece, 0), 0u)
        << got.error().text();
  }
}

TEST(SuiClient, LongValuesOfAnAnswerAreQuotedByTheirFirstBytes) {
  // U+0085 escapes to six bytes: quoted whole, an 8 MB `events` string made a 25 MB error line.
  std::string nel = "\xc2\x85";
  while (nel.size() < (4u << 20)) nel += nel;
  const std::string block = "Failed to read the transaction block response: ";
  const struct {
    const char* name;
    Reply reply;
    std::string start;
  } cases[] = {
      {"events a string", Reply::with_result(Json{{"digest", "D"}, {"events", nel}}),
       block + "invalid type: string \"\\u{85}"},
      {"event type",
       Reply::with_result(Json{{"digest", "D"}, {"events", Json::array({Json{{"packageId", "0x2"}, {"type", nel}}})}}),
       block + "invalid event type \"\\u{85}"},
      {"package id",
       Reply::with_result(
           Json{{"digest", "D"}, {"events", Json::array({Json{{"packageId", nel}, {"type", "0x2::m::E"}}})}}),
       block + "invalid packageId \"\\u{85}"},
      {"error object", Reply::with_error(-32000, nel), "JSON-RPC error: {\"code\":-32000,\"message\":\"\xc2\x85"},
  };
  FakeNode node;
  const auto client = built_client(node);
  for (const auto& c : cases) {
    node.push("sui_getTransactionBlock", c.reply);
    auto got = run_async(client->get_transaction_block("D"));
    ASSERT_FALSE(got) << c.name;
    const std::string text = got.error().detailed();
    EXPECT_LE(text.size(), 4096u) << c.name;
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << c.name << ": " << text.substr(0, 200);
    EXPECT_NE(text.find("...(4194"), std::string::npos)
        << c.name << ": " << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
  }
}

// The client pointer is dropped before the awaitable runs, and the call still completes. The task
// therefore does not rely on the caller keeping the client.
TEST(SuiClient, CallsMayOutliveTheClient) {
  FakeNode node;
  auto client = built_client(node);
  node.push("sui_getTransactionBlock", Reply::with_result(Json{{"digest", "D"}}));
  auto task = client->get_transaction_block("D");
  client.reset();
  auto got = run_async(std::move(task));
  ASSERT_TRUE(got) << got.error().detailed();
  EXPECT_EQ(got->digest, "D");
}

}  // namespace
