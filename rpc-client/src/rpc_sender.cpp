/*
 * Turns RpcSender's plain JSON send into a HeldValue result and renders transport statistics for
 * debug output. send_held wraps the send coroutine in unheld, which awaits it, passes any error
 * through unchanged, and otherwise builds a HeldValue whose first member is value-initialised and
 * whose second is the returned JSON. send_held_unless takes the same path and ignores its Unwanted
 * argument.
 */
#include "orvane_rpc_client/rpc_sender.hpp"

#include "platform/debug.hpp"

namespace orvane_rpc_client::rpc_sender {

namespace {
boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<HeldValue>> unheld(
    boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<platform::json::Value>> call) {
  auto raw = co_await std::move(call);
  if (!raw) co_return tl::unexpected(std::move(raw.error()));
  co_return HeldValue{{}, std::move(*raw)};
}
}  // namespace

boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<HeldValue>> RpcSender::send_held(
    orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params) {
  return unheld(send(std::move(request), std::move(params)));
}

boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<HeldValue>> RpcSender::send_held_unless(
    orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params, Unwanted) {
  // The Unwanted argument is dropped here, so this sends exactly what send_held sends.
  return send_held(std::move(request), std::move(params));
}

std::string debug_form(const RpcTransportStats& stats) {
  return platform::DebugRecord("RpcTransportStats")
      .field("request_count", stats.request_count)
      .field("elapsed_time", stats.elapsed_time)
      .field("rate_limited_time", stats.rate_limited_time)
      .finish();
}

}  // namespace orvane_rpc_client::rpc_sender
