#pragma once
// The asynchronous RPC client bound to one endpoint URL. Its one road to a node is `send<T>`:
// the request kind and its parameters go through the transport, and the result member is read as
// T with the JSON toolkit (a `read_json(Tag<T>, ...)` overload, see platform/json/read.hpp).
// Method wrappers are free functions over a client (see methods.hpp), so they can live apart.
//
//   RpcClient client = RpcClient::create(url);
//   auto sending = client.send<std::vector<RpcContactInfo>>(RpcRequest::Kind::GetClusterNodes, nullptr);
//   auto nodes = co_await std::move(sending);
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvane_rpc_client/rpc_sender.hpp"
#include "orvane_rpc_client_api/client_error.hpp"
#include "orvane_rpc_client_api/request.hpp"
#include "orvane_sdk/commitment_config.hpp"
#include "orvane_sdk/transaction.hpp"
#include "orvane_transaction_status_client_types/ui_transaction_encoding.hpp"
#include "platform/http/answer_parse.hpp"
#include "platform/http/client.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client::nonblocking::rpc_client {

inline constexpr std::string_view kLogTarget = "orvane_rpc_client::nonblocking::rpc_client";
inline constexpr std::chrono::seconds kDefaultTimeout{30};

namespace client_error = orvane_rpc_client_api::client_error;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_sdk::commitment_config::CommitmentConfig;

namespace detail {
// Refuses parameters that are neither a JSON array nor null, without contacting the node.
std::optional<client_error::Error> check_params(const RpcRequest& request, const platform::json::Value& params);

boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> send_raw(
    std::shared_ptr<rpc_sender::RpcSender> sender, RpcRequest request, platform::json::Value params,
    rpc_sender::Unwanted unwanted);

template <typename T>
boost::asio::awaitable<client_error::Result<T>> send_typed(std::shared_ptr<rpc_sender::RpcSender> sender,
                                                           RpcRequest request, platform::json::Value params,
                                                           rpc_sender::Unwanted unwanted) {
  if (auto refused = check_params(request, params)) co_return tl::unexpected(std::move(*refused));
  auto call = sender->send_held_unless(request, std::move(params), std::move(unwanted));
  client_error::Result<rpc_sender::HeldValue> raw = co_await std::move(call);
  if (!raw) co_return tl::unexpected(std::move(raw.error()).with_request(std::move(request)));
  // The answer's memory stays held in the budget until the typed value has been read.
  auto value = platform::json::read<T>(raw->value);
  auto freed = platform::http::free_answer(std::move(raw->value), std::move(raw->lease));
  co_await std::move(freed);
  if (!value)
    co_return tl::unexpected(client_error::Error::json(std::move(value.error())).with_request(std::move(request)));
  co_return std::move(*value);
}
}  // namespace detail

class RpcClient {
 public:
  // 30-second timeout, default commitment "finalized". Contacts nothing and cannot fail.
  static RpcClient create(std::string url);
  static RpcClient new_with_timeout(std::string url, std::chrono::nanoseconds timeout);
  static RpcClient new_with_commitment(std::string url, CommitmentConfig commitment);
  static RpcClient new_with_timeout_and_commitment(std::string url, std::chrono::nanoseconds timeout,
                                                   CommitmentConfig commitment,
                                                   std::shared_ptr<platform::http::Engine> engine = nullptr);
  // Over any transport (tests put fakes here).
  static RpcClient new_sender(std::shared_ptr<rpc_sender::RpcSender> sender,
                              CommitmentConfig commitment = CommitmentConfig::finalized());

  // The commitment of the methods that take none of their own.
  const CommitmentConfig& commitment() const noexcept { return commitment_; }
  std::string url() const { return sender_->url(); }
  rpc_sender::RpcTransportStats get_transport_stats() const { return sender_->get_transport_stats(); }
  const std::shared_ptr<rpc_sender::RpcSender>& sender() const noexcept { return sender_; }

  // A copy whose calls end without parsing their answer once `unwanted` is set at the end of
  // their exchange (see RpcSender::send_held_unless).
  RpcClient dropping(rpc_sender::Unwanted unwanted) const {
    RpcClient copy = *this;
    copy.unwanted_ = std::move(unwanted);
    return copy;
  }

  // One call: the result member read as T, or the error with `request` attached. Parameters
  // must be a JSON array or null. The returned task keeps the transport alive by itself.
  template <typename T>
  boost::asio::awaitable<client_error::Result<T>> send(RpcRequest request, platform::json::Value params) const {
    return detail::send_typed<T>(sender_, std::move(request), std::move(params), unwanted_);
  }
  // The result member untyped, held in the answer budget while the caller reads it.
  boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> send_held(RpcRequest request,
                                                                                platform::json::Value params) const {
    return detail::send_raw(sender_, std::move(request), std::move(params), unwanted_);
  }

 private:
  RpcClient(std::shared_ptr<rpc_sender::RpcSender> sender, CommitmentConfig commitment)
      : sender_(std::move(sender)), commitment_(commitment) {}
  std::shared_ptr<rpc_sender::RpcSender> sender_;
  CommitmentConfig commitment_;
  rpc_sender::Unwanted unwanted_;
};

// The transaction's wire form as base64 (standard, padded) or base58 text, what "sendTransaction"
// carries. Other encodings fail with Custom "unsupported encoding: <name>. Supported encodings:
// base58, base64"; a transaction that does not serialize with Custom "Serialization failed: ..".
client_error::Result<std::string> serialize_and_encode(
    const orvane_sdk::transaction::Transaction& transaction,
    orvane_transaction_status_client_types::UiTransactionEncoding encoding);

}  // namespace orvane_rpc_client::nonblocking::rpc_client
