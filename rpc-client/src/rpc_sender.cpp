#include "orvane_rpc_client/rpc_sender.hpp"

#include "platform/debug.hpp"

namespace orvane_rpc_client::rpc_sender {

std::string debug_form(const RpcTransportStats& stats) {
  return platform::DebugRecord("RpcTransportStats")
      .field("request_count", stats.request_count)
      .field("elapsed_time", stats.elapsed_time)
      .field("rate_limited_time", stats.rate_limited_time)
      .finish();
}

}  // namespace orvane_rpc_client::rpc_sender
