#pragma once
// The Sui full node as the chain logic sees it: JSON-RPC 2.0 over HTTP POST, a discovery probe
// when the client is built, and transaction blocks fetched by digest.
//
//   auto building = SuiClient::build("https://fullnode.example:443");  // probes the node
//   auto client = co_await std::move(building);
//   auto fetching = (*client)->get_transaction_block(digest_base58);
//   auto block = co_await std::move(fetching);
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"

namespace tolm_poller::sui_client {

using SuiAddress = std::array<std::uint8_t, 32>;

// Reads a 32-byte address: 64 hexadecimal digits with or without one leading "0x", or a "0x"
// literal of fewer digits padded on the left with zeros. Either case of digit; "0X" is refused.
platform::Result<SuiAddress> parse_address(std::string_view text);

// "0x" and the 64 lower-case hexadecimal digits of the address.
std::string canonical_address(const SuiAddress& address);

// A Move struct type ("0x2::coin::Coin<0x2::sui::SUI>") in canonical form: every address as
// "0x" and 64 digits, type parameters separated by a bare comma. Fails on anything that is not a
// struct type, and on nesting deeper than kMaxTypeDepth.
platform::Result<std::string> canonical_struct_type(std::string_view text);
inline constexpr int kMaxTypeDepth = 64;

// One event of a transaction, reduced to what the checks use.
struct SuiEvent {
  std::string package_id;             // canonical address
  std::string type;                   // canonical struct type
  platform::json::Value parsed_json;  // null when the node sent none
};

// A transaction-block answer, reduced to what the checks use.
struct SuiTransactionBlockResponse {
  std::string digest;
  // None when the node reported no events (absent or null).
  std::optional<std::vector<SuiEvent>> events;
  // "/effects/status/status" ("success" or "failure"), when the node sent it.
  std::optional<std::string> effects_status;
};

// A JSON-RPC answer body's "result". Fails when the body is not a JSON object, carries a
// non-null "error" (its compact JSON in the text) or has no "result".
platform::Result<platform::json::Value> read_answer(std::string_view body);

// Reads the "result" of "sui_getTransactionBlock". Needs a text "digest"; each event needs a
// "packageId" address and a struct "type".
platform::Result<SuiTransactionBlockResponse> read_transaction_block(const platform::json::Value& result);

// What the chain logic asks of a Sui node, so that tests can put a fake behind it. Shared by
// every copy of the logic and used from any thread at once.
class SuiApi {
 public:
  virtual ~SuiApi() = default;

  // "sui_getTransactionBlock" for the base58 digest, every response option on. Any failure
  // (transport, status, JSON-RPC error, unreadable answer) is an error whose own text says why.
  virtual boost::asio::awaitable<platform::Result<SuiTransactionBlockResponse>> get_transaction_block(
      std::string digest) const = 0;
};

// Headers on every request to the node.
inline constexpr std::string_view kClientApiVersion = "1.61.2";
inline constexpr std::string_view kClientSdkType = "cpp";
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The largest answer body taken for a transaction block (its events, effects and changes; a
// transaction is at most 128 KiB) and for any other call (rpc.discover's method list).
inline constexpr std::size_t kTransactionBlockBodyBytes = std::size_t{8} << 20;
inline constexpr std::size_t kCallBodyBytes = std::size_t{4} << 20;

class SuiClient final : public SuiApi {
 public:
  // Builds the HTTP client (60-second time-out, the default headers) and probes the node once
  // with "rpc.discover"; its answer must carry "/info/version" as text and "/methods" as a list.
  static boost::asio::awaitable<platform::Result<std::shared_ptr<SuiClient>>> build(std::string url);

  boost::asio::awaitable<platform::Result<SuiTransactionBlockResponse>> get_transaction_block(
      std::string digest) const override;

  // One JSON-RPC call; the answer's "result". The returned task holds what it needs, so it may
  // outlive this object.
  boost::asio::awaitable<platform::Result<platform::json::Value>> call(std::string method,
                                                                       platform::json::Value params) const;

  // From the discovery answer; nothing reads them after construction.
  const std::string& api_version() const noexcept { return api_version_; }
  const std::vector<std::string>& methods() const noexcept { return methods_; }
  const std::string& url() const noexcept { return url_; }

  SuiClient(platform::http::Client http, std::string url) : http_(std::move(http)), url_(std::move(url)) {}

 private:
  platform::http::Client http_;
  std::string url_;
  std::string api_version_;
  std::vector<std::string> methods_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace tolm_poller::sui_client
