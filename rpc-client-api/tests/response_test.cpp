/*
 * Checks JSON reading of the Response<T> envelope, RpcResponseContext, RpcBlockhash and
 * RpcContactInfo. Each is read from either a keyed object or a positional array. The tests also
 * check the exact refusal texts and the debug forms. read_text parses the text and reads it as T,
 * and error_of expects the read to fail and returns its error text.
 */
#include "orvane_rpc_client_api/response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_account_decoder_client_types/ui_account.hpp"
#include "orvane_cross_chain_core_primitives/rpc/request.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"

namespace {

using namespace orvane_rpc_client_api::response;
using orvane_account_decoder_client_types::UiAccount;
using orvane_cross_chain_core_primitives::rpc::request::CrossChainResponse;

// The parse result is checked with a non-fatal expectation, so the test goes on and the read's
// result is returned as is.
template <typename T>
platform::Result<T> read_text(const std::string& text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return platform::json::read<T>(*value);
}

// When the read unexpectedly succeeds, the helper returns the marker "<read>" instead of calling
// error(), so the comparison fails visibly.
template <typename T>
std::string error_of(const std::string& text) {
  auto r = read_text<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("<read>") : r.error().text();
}

using AccountResponse = Response<std::optional<UiAccount>>;
using BlockhashResponse = Response<RpcBlockhash>;
using SubmitResponse = Response<CrossChainResponse>;

// A minimal account object: lamports 5, data as a [text, encoding] pair, an owner, executable and
// rentEpoch 7.
const std::string kAccount =
    R"({"lamports":5,"data":["AQID","base64"],"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":7})";

// With an optional value, a null value, an absent value and a null second array element all read
// as a response without a value.
TEST(Response, OptionalValueMayBeNullOrAbsent) {
  for (const std::string text :
       {R"({"context":{"slot":7},"value":null})", R"({"context":{"slot":7}})", R"([{"slot":7},null])"}) {
    auto r = read_text<AccountResponse>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(r->context.slot, 7u);
    EXPECT_FALSE(r->value.has_value()) << text;
  }
  // The account is spliced in as the value, and its lamports and rent_epoch are read through.
  auto r = read_text<AccountResponse>(R"({"context":{"slot":7},"value":)" + kAccount + "}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->value.has_value());
  EXPECT_EQ(r->value->lamports, 5u);
  EXPECT_EQ(r->value->rent_epoch, 7u);
}

TEST(Response, ReadsTheArrayFormAndSkipsUnknownKeys) {
  // The array form is [context, value]. CrossChainResponse reads from the plain string "Submitted"
  // here and from the map {"Duplicate":null} below.
  auto array = read_text<SubmitResponse>(R"([{"slot":7},"Submitted"])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(array->value, CrossChainResponse::Submitted);

  // In the object form, key order does not matter (value comes before context), and unknown keys
  // are skipped both in the envelope and in the context.
  auto object = read_text<SubmitResponse>(
      R"({"jsonrpc":"2.0","value":{"Duplicate":null},"extra":[1,{"x":2}],"context":{"slot":9,"other":true}})");
  ASSERT_TRUE(object.has_value()) << object.error().text();
  EXPECT_EQ(object->context.slot, 9u);
  EXPECT_EQ(object->value, CrossChainResponse::Duplicate);
}

TEST(Response, RefusalTexts) {
  // Whichever value type: the envelope's own checks.
  EXPECT_EQ(error_of<BlockhashResponse>(R"({"context":{"slot":7}})"), "missing field `value`");
  EXPECT_EQ(error_of<BlockhashResponse>(R"({"value":{"blockhash":"x","lastValidBlockHeight":9}})"),
            "missing field `context`");
  // For an empty object the missing context is reported, since only the value may be left out.
  EXPECT_EQ(error_of<AccountResponse>("{}"), "missing field `context`");
  // A value that is neither an object nor an array is refused with its JSON type and "expected
  // struct Response".
  EXPECT_EQ(error_of<AccountResponse>("5"), "invalid type: integer `5`, expected struct Response");
  EXPECT_EQ(error_of<AccountResponse>("null"), "invalid type: null, expected struct Response");
  // The array form needs exactly two elements, even for an optional value. Too many elements gives
  // the different "fewer elements" text.
  EXPECT_EQ(error_of<SubmitResponse>(R"([{"slot":7}])"), "invalid length 1, expected struct Response with 2 elements");
  EXPECT_EQ(error_of<AccountResponse>(R"([{"slot":7}])"), "invalid length 1, expected struct Response with 2 elements");
  EXPECT_EQ(error_of<SubmitResponse>(R"([{"slot":7},"Submitted",1])"),
            "invalid length 3, expected fewer elements in array");

  // Errors of the value and the context come through whole.
  EXPECT_EQ(error_of<SubmitResponse>(R"({"context":{"slot":7},"value":null})"),
            "invalid type: null, expected string or map");
  // Variant names are case-sensitive, and the error lists all six accepted variants in order.
  EXPECT_EQ(error_of<SubmitResponse>(R"({"context":{"slot":7},"value":"submitted"})"),
            "unknown variant `submitted`, expected one of `Submitted`, `ValidationFailed`, `Duplicate`, "
            "`InvalidFormat`, `InternalError`, `CantProcess`");
  // Nested errors come through as their own text, with no path prefix.
  EXPECT_EQ(error_of<AccountResponse>(R"({"context":{"slot":7},"value":{"lamports":1}})"), "missing field `data`");
  EXPECT_EQ(error_of<AccountResponse>(R"({"context":{},"value":null})"), "missing field `slot`");
  // A negative slot fails as a u64 read.
  EXPECT_EQ(error_of<AccountResponse>(R"({"context":{"slot":-1}})"), "invalid value: integer `-1`, expected u64");
}

TEST(ResponseContext, ApiVersion) {
  struct Case {
    std::string context;
    std::optional<std::string> version;  // none: expect no version
  };
  // apiVersion may be null or absent. In the array form the version is the second element after
  // the slot.
  const Case reads[] = {
      {R"({"slot":7,"apiVersion":"1.2.3"})", "1.2.3"},
      {R"({"slot":7,"apiVersion":"2.0.0-rc.1+build.7"})", "2.0.0-rc.1+build.7"},
      {R"({"slot":7,"apiVersion":null})", std::nullopt},
      {R"({"slot":7})", std::nullopt},
      {R"([7,"1.2.3"])", "1.2.3"},
      {R"([7,null])", std::nullopt},
  };
  for (const auto& c : reads) {
    auto r = read_text<RpcResponseContext>(c.context);
    ASSERT_TRUE(r.has_value()) << c.context << ": " << r.error().text();
    EXPECT_EQ(r->slot, 7u);
    ASSERT_EQ(r->api_version.has_value(), c.version.has_value()) << c.context;
    if (c.version) {
      // The version's to_string must give back the text it was read from.
      EXPECT_EQ(r->api_version->to_string(), *c.version);
    }
  }

  // A malformed version fails the whole response, though nothing uses it.
  EXPECT_FALSE(read_text<SubmitResponse>(R"({"context":{"slot":7,"apiVersion":"1.2"},"value":"Submitted"})"));
  // A non-string apiVersion fails the read of the whole response.
  EXPECT_EQ(error_of<SubmitResponse>(R"({"context":{"slot":7,"apiVersion":2},"value":"Submitted"})"),
            "invalid type: integer `2`, expected a string");
  // The array form needs both elements even though the version is optional.
  EXPECT_EQ(error_of<RpcResponseContext>("[7]"),
            "invalid length 1, expected struct RpcResponseContext with 2 elements");
  // A bare string is refused as a context even when it holds digits.
  EXPECT_EQ(error_of<RpcResponseContext>(R"("7")"), "invalid type: string \"7\", expected struct RpcResponseContext");
}

TEST(Blockhash, ReadsBothForms) {
  // The object keys are blockhash and lastValidBlockHeight, and the array form is [blockhash,
  // height]. The height accepts the largest u64.
  for (const std::string text :
       {R"({"blockhash":"abc","lastValidBlockHeight":18446744073709551615})", R"(["abc",18446744073709551615])"}) {
    auto r = read_text<RpcBlockhash>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, (RpcBlockhash{"abc", 18446744073709551615u}));
  }
  // Inside the envelope, a context with an apiVersion reads alongside the value.
  auto r = read_text<BlockhashResponse>(
      R"({"context":{"slot":3,"apiVersion":"2.1.6"},"value":{"blockhash":"h","lastValidBlockHeight":9}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->value, (RpcBlockhash{"h", 9}));
}

TEST(Blockhash, RefusalTexts) {
  // Negative and fractional heights, missing keys, a non-string hash, a one-element array and a
  // boolean are each refused with their own text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"blockhash":"h","lastValidBlockHeight":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"blockhash":"h","lastValidBlockHeight":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"blockhash":"h"})", "missing field `lastValidBlockHeight`"},
      {R"({"lastValidBlockHeight":9})", "missing field `blockhash`"},
      {R"({"blockhash":7,"lastValidBlockHeight":9})", "invalid type: integer `7`, expected a string"},
      {R"(["h"])", "invalid length 1, expected struct RpcBlockhash with 2 elements"},
      {"true", "invalid type: boolean `true`, expected struct RpcBlockhash"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of<RpcBlockhash>(text), error) << text;
}

TEST(Blockhash, DebugForm) {
  // The debug form escapes the quote in the blockhash text.
  EXPECT_EQ(platform::debug(RpcBlockhash{"a\"b", 9}),
            R"(RpcBlockhash { blockhash: "a\"b", last_valid_block_height: 9 })");
  // The aggregate order is {{slot, api_version}, value}, and both unset optionals show as None in
  // the debug form.
  Response<std::optional<RpcBlockhash>> response{{7, std::nullopt}, std::nullopt};
  EXPECT_EQ(platform::debug(response),
            "Response { context: RpcResponseContext { slot: 7, api_version: None }, value: None }");
}

TEST(ContactInfo, OnlyPubkeyIsRequired) {
  // pubkey is read as any string and is not checked as a key. Unknown fields such as newerField
  // are skipped, and every other field stays unset.
  auto r = read_text<RpcContactInfo>(R"({"pubkey":"not checked","newerField":{"a":1}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  RpcContactInfo expected;
  expected.pubkey = "not checked";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(error_of<RpcContactInfo>(R"({"rpc":"10.0.0.7:8899"})"), "missing field `pubkey`");
}

TEST(ContactInfo, ReadsEveryFieldInBothForms) {
  // All 15 fields are given. The array form lists them in the same order as the object keys and
  // the struct's aggregate order.
  const std::string object =
      R"({"pubkey":"P","gossip":"10.0.0.1:1","tvu":"10.0.0.2:2","tpu":"10.0.0.3:3","tpuQuic":"10.0.0.4:4",)"
      R"("tpuForwards":"10.0.0.5:5","tpuForwardsQuic":"10.0.0.6:6","tpuVote":"10.0.0.7:7",)"
      R"("serveRepair":"10.0.0.8:8","rpc":"[fe80::7]:80","pubsub":"10.0.0.9:9","version":"2.1.6",)"
      R"("featureSet":4294967295,"shredVersion":65535,"batchedTpuQuic":"10.0.0.10:10"})";
  const std::string array =
      R"(["P","10.0.0.1:1","10.0.0.2:2","10.0.0.3:3","10.0.0.4:4","10.0.0.5:5","10.0.0.6:6","10.0.0.7:7",)"
      R"("10.0.0.8:8","[fe80::7]:80","10.0.0.9:9","2.1.6",4294967295,65535,"10.0.0.10:10"])";
  auto v4 = [](std::uint8_t last, std::uint16_t port) { return SocketAddr::v4({10, 0, 0, last}, port); };
  // rpc is left unset in the aggregate and set just below, because it is the only IPv6 address.
  RpcContactInfo expected{"P",      v4(1, 1),     v4(2, 2), v4(3, 3), v4(4, 4),    v4(5, 5), v4(6, 6),  v4(7, 7),
                          v4(8, 8), std::nullopt, v4(9, 9), "2.1.6",  4294967295u, 65535,    v4(10, 10)};
  // SocketAddr::v6 takes the 16 address bytes, here fe80 followed by zeros and a final 7, and
  // writes as [fe80::7].
  expected.rpc = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 80);
  for (const auto& text : {object, array}) {
    auto r = read_text<RpcContactInfo>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, expected);
    ASSERT_TRUE(r->rpc.has_value());
    EXPECT_TRUE(r->rpc->is_ipv6());
  }
  // Socket addresses appear through their to_string inside Some. featureSet holds the u32 maximum
  // and shredVersion the u16 maximum.
  EXPECT_EQ(platform::debug(expected),
            "RpcContactInfo { pubkey: \"P\", gossip: Some(10.0.0.1:1), tvu: Some(10.0.0.2:2), tpu: Some(10.0.0.3:3), "
            "tpu_quic: Some(10.0.0.4:4), tpu_forwards: Some(10.0.0.5:5), tpu_forwards_quic: Some(10.0.0.6:6), "
            "tpu_vote: Some(10.0.0.7:7), serve_repair: Some(10.0.0.8:8), rpc: Some([fe80::7]:80), "
            "pubsub: Some(10.0.0.9:9), version: Some(\"2.1.6\"), feature_set: Some(4294967295), "
            "shred_version: Some(65535), batched_tpu_quic: Some(10.0.0.10:10) }");
}

TEST(ContactInfo, OneBadNodeFailsTheWholeList) {
  using List = std::vector<RpcContactInfo>;
  // A null rpc and an absent rpc both read as unset, and an empty array reads as an empty list.
  auto good = read_text<List>(R"([{"pubkey":"A","rpc":"10.0.0.7:8899"},{"pubkey":"B","rpc":null},{"pubkey":"C"}])");
  ASSERT_TRUE(good.has_value()) << good.error().text();
  ASSERT_EQ(good->size(), 3u);
  EXPECT_EQ((*good)[0].rpc, SocketAddr::v4({10, 0, 0, 7}, 8899));
  EXPECT_EQ((*good)[2].pubkey, "C");
  auto empty = read_text<List>("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Reading stops at the first bad element and returns its error text unchanged. 65536 exceeds u16
  // and 4294967296 exceeds u32. The array form of a node needs all 15 positions, so 14 nulls after
  // the pubkey are refused. A null or an object in place of the list fails with "expected a
  // sequence".
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"pubkey":"A"},{"pubkey":"B","rpc":"10.0.0.7"}])", "invalid socket address syntax"},
      {R"([{"pubkey":"A"},{"pubkey":"B","rpc":"localhost:8899"}])", "invalid socket address syntax"},
      {R"([{"pubkey":"A"},{"pubkey":"B","rpc":8899}])", "invalid type: integer `8899`, expected socket address"},
      {R"([{"pubkey":"A"},{"pubkey":"B","shredVersion":65536}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"pubkey":"A"},{"pubkey":"B","featureSet":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"pubkey":"A"},{"rpc":"10.0.0.7:8899"}])", "missing field `pubkey`"},
      {R"([{"pubkey":"A"},["B"]])", "invalid length 1, expected struct RpcContactInfo with 15 elements"},
      {R"([["B",null,null,null,null,null,null,null,null,null,null,null,null,null]])",
       "invalid length 14, expected struct RpcContactInfo with 15 elements"},
      {R"([{"pubkey":"A"},"B"])", "invalid type: string \"B\", expected struct RpcContactInfo"},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"pubkey":"A"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of<List>(text), error) << text;
}

}  // namespace
