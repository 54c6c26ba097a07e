/*
 * Builds RpcClient values over an HttpSender or a sender the caller supplies, and runs raw calls
 * with parameter checks and request tagging. It also encodes transactions for submission. Each
 * factory ends in the private constructor with a sender and a commitment. The HTTP factories all
 * route through new_with_timeout_and_commitment, while HttpSender does the timeout rounding and
 * header setup.
 */
#include "orvane_rpc_client/nonblocking/rpc_client.hpp"

#include "orvane_rpc_client/http_sender.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/json/errors.hpp"

namespace orvane_rpc_client::nonblocking::rpc_client {

namespace detail {
// Null and arrays pass. For an object such as {"a":1}, the Custom error with the request attached
// comes back before the sender is called at all.
std::optional<client_error::Error> check_params(const RpcRequest& request, const platform::json::Value& params) {
  if (params.is_array() || params.is_null()) return std::nullopt;
  return client_error::Error::custom(platform::json::invalid_type(params, "parameters as an array or null").text())
      .with_request(request);
}

// Unlike send_typed, this returns the held value as it came. The budget stays held until the
// caller drops the HeldValue.
boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> send_raw(
    std::shared_ptr<rpc_sender::RpcSender> sender, RpcRequest request, platform::json::Value params,
    rpc_sender::Unwanted unwanted) {
  if (auto refused = check_params(request, params)) co_return tl::unexpected(std::move(*refused));
  auto call = sender->send_held_unless(request, std::move(params), std::move(unwanted));
  client_error::Result<rpc_sender::HeldValue> raw = co_await std::move(call);
  // Attaches the request only to the sender's errors; check_params has already attached it to its
  // own.
  if (!raw) co_return tl::unexpected(std::move(raw.error()).with_request(std::move(request)));
  co_return std::move(*raw);
}
}  // namespace detail

RpcClient RpcClient::create(std::string url) {
  return new_with_timeout_and_commitment(std::move(url), kDefaultTimeout, CommitmentConfig::finalized());
}

RpcClient RpcClient::new_with_timeout(std::string url, std::chrono::nanoseconds timeout) {
  return new_with_timeout_and_commitment(std::move(url), timeout, CommitmentConfig::finalized());
}

RpcClient RpcClient::new_with_commitment(std::string url, CommitmentConfig commitment) {
  return new_with_timeout_and_commitment(std::move(url), kDefaultTimeout, commitment);
}

// The new client's Unwanted starts empty, so it drops no answers until dropping() makes a copy
// with flags.
RpcClient RpcClient::new_with_timeout_and_commitment(std::string url, std::chrono::nanoseconds timeout,
                                                     CommitmentConfig commitment,
                                                     std::shared_ptr<platform::http::Engine> engine) {
  auto sender = std::make_shared<http_sender::HttpSender>(
      http_sender::HttpSender::new_with_timeout(std::move(url), timeout, std::move(engine)));
  return RpcClient(std::move(sender), commitment);
}

RpcClient RpcClient::new_sender(std::shared_ptr<rpc_sender::RpcSender> sender, CommitmentConfig commitment) {
  return RpcClient(std::move(sender), commitment);
}

client_error::Result<std::string> serialize_and_encode(
    const orvane_sdk::transaction::Transaction& transaction,
    orvane_transaction_status_client_types::UiTransactionEncoding encoding) {
  using orvane_transaction_status_client_types::UiTransactionEncoding;
  auto bytes = transaction.serialize();
  // Serialization is checked before the encoding. A transaction that fails to serialize reports
  // that failure even when the encoding is unsupported.
  if (!bytes) return tl::unexpected(client_error::Error::custom("Serialization failed: " + bytes.error().text()));
  switch (encoding) {
    case UiTransactionEncoding::Base64: return platform::codec::base64_encode(*bytes);
    case UiTransactionEncoding::Base58: return platform::codec::base58_encode(*bytes);
    default:
      return tl::unexpected(client_error::Error::custom(
          "unsupported encoding: " + std::string(orvane_transaction_status_client_types::to_str(encoding)) +
          ". Supported encodings: base58, base64"));
  }
}

}  // namespace orvane_rpc_client::nonblocking::rpc_client
