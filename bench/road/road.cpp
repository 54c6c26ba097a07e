/*
 * Builds the request messages and account bytes the benchmark publishes, and the JSON-RPC answers
 * the local nodes return, using the service's own message and pubkey types. request_message gives
 * each request number its own account address and digest, while account_bytes is the same for
 * every request of a road. orvane_answer tells the road from the first byte of the decoded address
 * and answers getAccountInfo with that road's zstd-compressed, base64 account, built once in
 * function-local statics. sui_answer reports every transaction as a success carrying one bridge
 * swap event. JSON is handled by searching strings in compact bodies, not by parsing them.
 */
#include "road.hpp"

#include <zstd.h>

#include <array>
#include <chrono>
#include <cstring>

#include "common/orvane_rpc_pool.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "tolm_poller/tolm_poller_logic.hpp"

namespace road_bench {
namespace {

namespace ss = common::shared_struct;
using RequestType = common::transaction_execution_struct::TransactionExecutionRequestType;

// Every byte is the fill value except the first, which is set to 0x42. account_bytes passes 0x33
// for a claim and 0x44 for a swap, so the two roads get different user keys.
orvane_pubkey::Pubkey key_of(std::uint8_t fill) {
  orvane_pubkey::Pubkey::Bytes bytes{};
  bytes.fill(fill);
  bytes[0] = 0x42;
  return orvane_pubkey::Pubkey(bytes);
}

// Request accounts: the road in the first byte, the request's number in the last eight.
constexpr std::uint8_t kClaimMark = 0xC1, kSwapMark = 0x5A;

// Bytes 24..31 hold i in little-endian order, byte 0 holds the road mark, and the rest stay 0x77.
// For example, i = 258 puts 0x02 in byte 24 and 0x01 in byte 25. Every (road, i) pair gives a
// distinct key, and orvane_answer reads back only byte 0.
orvane_pubkey::Pubkey request_key(Road road, std::uint64_t i) {
  orvane_pubkey::Pubkey::Bytes bytes{};
  bytes.fill(0x77);
  bytes[0] = road == Road::Claim ? kClaimMark : kSwapMark;
  for (int k = 0; k < 8; ++k) bytes[static_cast<std::size_t>(24 + k)] = static_cast<std::uint8_t>(i >> (8 * k));
  return orvane_pubkey::Pubkey(bytes);
}

// Writes no terminator. The caller must keep at + text.size() within the buffer; the zero-filled
// vector supplies the padding after the text.
void put_text(std::vector<std::uint8_t>& b, std::size_t at, std::string_view text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

// A swap account as the bridge program lays it out: open (status 0), on Sui, with a request id
// and a token mint, so that a swap completion fills from it.
std::vector<std::uint8_t> swap_account(const orvane_pubkey::Pubkey& user) {
  // Zero-filled to the struct's full size, so every field not written below is zero.
  std::vector<std::uint8_t> b(ss::SwapRequest::kSize, 0);
  b[0] = ss::SwapRequest::kSelector;
  b[8] = 0;
  std::memcpy(b.data() + 12, user.to_bytes().data(), 32);
  // The chain id is stored little-endian in two bytes: 101 puts 0x65 at 44 and 0x00 at 45.
  b[44] = static_cast<std::uint8_t>(kChainId & 0xFF);
  b[45] = static_cast<std::uint8_t>(kChainId >> 8);
  put_text(b, 192, "bench-swap-request-0000000000001");  // all 32 bytes are the id
  put_text(b, 416, "0x2::sui::SUI");
  b[544] = 1;  // USDC in, SUI out
  return b;
}

// The getAccountInfo value of an account, as a node sends it for base64+zstd.
std::string account_value_json(const std::vector<std::uint8_t>& bytes) {
  // ZSTD_compressBound sizes the buffer for the worst case, so one call always fits. If zstd
  // reports an error, the packed data is cut to empty.
  std::vector<std::uint8_t> packed(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3);
  packed.resize(ZSTD_isError(n) ? 0 : n);
  return R"({"lamports":5000000,"data":[")" + platform::codec::base64_encode(packed) + R"(","base64+zstd"],"owner":")" +
         std::string(common::orvane_rpc_pool::BRIDGE_PROGRAM_ID) +
         R"(","executable":false,"rentEpoch":18446744073709551615,"space":)" + std::to_string(bytes.size()) + "}";
}

std::string rpc_result(std::string_view body, std::string_view result_json) {
  // The id text found by json_field is copied into the answer as it stands, so a numeric id 7
  // comes back as 7. A body without an id gets null.
  std::string_view id = json_field(body, "id");
  if (id.empty()) id = "null";
  std::string out;
  // The wrapper text is 33 fixed characters, so 48 leaves room for a short id.
  out.reserve(result_json.size() + 48);
  out += R"({"jsonrpc":"2.0","result":)";
  out += result_json;
  out += R"(,"id":)";
  out += id;
  out += '}';
  return out;
}

// -32601 is the JSON-RPC 2.0 code for a method that does not exist; the id is handled as in
// rpc_result.
std::string rpc_error(std::string_view body) {
  std::string_view id = json_field(body, "id");
  if (id.empty()) id = "null";
  return R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":)" + std::string(id) + "}";
}

// The first string of "params".
std::string_view first_param(std::string_view body) {
  // Matches only when the first parameter is a string directly after the bracket.
  // "params":["AbC",{...}] gives AbC, while a numeric first parameter or a missing closing quote
  // gives an empty view.
  static constexpr std::string_view kParams = R"("params":[")";
  const std::size_t at = body.find(kParams);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + kParams.size();
  const std::size_t end = body.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : body.substr(start, end - start);
}

}  // namespace

std::string_view road_name(Road road) { return road == Road::Claim ? "claim" : "swap"; }

std::string account_address(Road road, std::uint64_t i) { return request_key(road, i).to_string(); }

// Both roads hold the same swap-request layout; only the user key differs.
std::vector<std::uint8_t> account_bytes(Road road) { return swap_account(key_of(road == Road::Claim ? 0x33 : 0x44)); }

// Uses the same scheme as request_key but with 0x5A filler and no road mark, so a digest depends
// on i alone: a claim and a swap with the same i share a digest.
std::string digest_of(std::uint64_t i) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5A);
  for (int k = 0; k < 8; ++k) bytes[static_cast<std::size_t>(24 + k)] = static_cast<std::uint8_t>(i >> (8 * k));
  return platform::codec::base58_encode(bytes);
}

// The start time comes from system_clock when the message is built. Messages built in a batch
// before publishing therefore carry their build times.
ss::PollerMessage request_message(Road road, std::uint64_t i) {
  ss::PollerMessage m;
  m.transaction_hash = digest_of(i);
  m.type = road == Road::Claim ? RequestType::Claim : RequestType::Swap;
  m.request_account_address = account_address(road, i);
  m.request_account_data = account_bytes(road);
  m.retry_count = 0;
  m.absolute_start_time_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return m;
}

// Finds the first "key": anywhere in the body, nested or not. A string value runs to the next
// quote; any other value runs to the next comma, closing brace or bracket. For
// {"id":12,"method":"x"}, id gives 12 and method gives x. An absent key gives an empty view.
std::string_view json_field(std::string_view body, std::string_view key) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":";
  const std::size_t at = body.find(pattern);
  if (at == std::string_view::npos) return {};
  std::size_t start = at + pattern.size();
  if (start < body.size() && body[start] == '"') {
    const std::size_t end = body.find('"', start + 1);
    return end == std::string_view::npos ? std::string_view{} : body.substr(start + 1, end - start - 1);
  }
  std::size_t end = start;
  while (end < body.size() && body[end] != ',' && body[end] != '}' && body[end] != ']') ++end;
  return body.substr(start, end - start);
}

std::string orvane_answer(std::string_view body) {
  // Both values are built on the first call and reused by later ones; C++ initialises
  // function-local statics once, even with concurrent callers.
  static const std::string claim_value =
      R"({"context":{"slot":1},"value":)" + account_value_json(account_bytes(Road::Claim)) + "}";
  static const std::string swap_value =
      R"({"context":{"slot":1},"value":)" + account_value_json(account_bytes(Road::Swap)) + "}";
  const std::string_view method = json_field(body, "method");
  if (method == "getAccountInfo") {
    std::array<std::uint8_t, 32> key{};
    // Only a key that decodes to exactly 32 bytes is matched on its first byte. Any other address,
    // or one that does not decode, gets a null value.
    auto decoded = platform::codec::base58_decode_into(first_param(body), key);
    if (decoded && *decoded == key.size() && key[0] == kClaimMark) return rpc_result(body, claim_value);
    if (decoded && *decoded == key.size() && key[0] == kSwapMark) return rpc_result(body, swap_value);
    return rpc_result(body, R"({"context":{"slot":1},"value":null})");
  }
  // Every method whose name has this prefix is answered Submitted.
  if (method.starts_with("submitCrossChain")) return rpc_result(body, R"({"context":{"slot":1},"value":"Submitted"})");
  if (method == "getClusterNodes") return rpc_result(body, "[]");
  return rpc_error(body);
}

std::string sui_answer(std::string_view body) {
  // Every transaction succeeded and ends with a swap event of the bridge; a claim ignores it.
  static const std::string event = R"([{"packageId":")" + kContract + R"(","type":")" + kContract +
                                   std::string(tolm_poller::tolm_poller_logic::kSwapEventSuffix) +
                                   R"(","parsedJson":{"output_amount":"1234567"}}])";
  const std::string_view method = json_field(body, "method");
  if (method == "sui_getTransactionBlock") {
    std::string result = R"({"digest":")";
    // The requested digest is echoed back, so each request's transaction block carries its own
    // digest.
    result += first_param(body);
    result += R"(","effects":{"status":{"status":"success"}},"events":)";
    result += event;
    result += '}';
    return rpc_result(body, result);
  }
  if (method == "rpc.discover") return rpc_result(body, R"({"info":{"version":"1.61.2"},"methods":[]})");
  return rpc_error(body);
}

}  // namespace road_bench
