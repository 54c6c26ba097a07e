#pragma once
// The transport beneath the RPC client: sends one request kind with its parameters and yields the
// answer's "result" member, or the call's error.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvane_rpc_client_api/client_error.hpp"
#include "orvane_rpc_client_api/request.hpp"
#include "platform/http/budget.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client::rpc_sender {

struct RpcTransportStats {
  std::uint64_t request_count = 0;                // send calls that have ended
  std::chrono::nanoseconds elapsed_time{0};       // their total time, pauses included
  std::chrono::nanoseconds rate_limited_time{0};  // time spent pausing after status 429

  friend bool operator==(const RpcTransportStats&, const RpcTransportStats&) = default;
};

// "RpcTransportStats { request_count: 1, elapsed_time: 1.5s, rate_limited_time: 500ms }".
std::string debug_form(const RpcTransportStats& stats);

// A result with the memory its answer holds in the answer budget, to keep until it has been read.
struct HeldValue {
  platform::http::Lease lease;  // first: the value is freed before the lease goes
  platform::json::Value value;
};

// What a call's caller stops needing while the call runs, each flag set once. Once `answer` is set
// nobody will read the answer: its exchange still ends (so its connection is kept), but the
// answer is neither parsed nor read, nor the request sent again. Once `resend` is set the
// request is not sent again after status 429, whose answer is then the call's failure.
struct Unwanted {
  using Flag = std::shared_ptr<const std::atomic<bool>>;
  Unwanted() = default;
  Unwanted(std::nullptr_t) {}  // NOLINT: nothing is ever unwanted
  // One flag for both.
  template <typename F>
  requires std::convertible_to<F, Flag> Unwanted(F both) : answer(both), resend(std::move(both)) {}  // NOLINT
  Unwanted(Flag answer_flag, Flag resend_flag) : answer(std::move(answer_flag)), resend(std::move(resend_flag)) {}

  bool answer_unwanted() const noexcept { return answer && answer->load(std::memory_order_acquire); }
  bool resend_unwanted() const noexcept {
    return answer_unwanted() || (resend && resend->load(std::memory_order_acquire));
  }

  Flag answer;
  Flag resend;
};

// The failure text of a call whose answer was not wanted.
inline constexpr std::string_view kUnwantedAnswer = "the answer was not wanted";

class RpcSender {
 public:
  virtual ~RpcSender() = default;

  // The result member (null when the answer has none), or an error without a request kind.
  // The returned task does not depend on this object staying alive.
  virtual boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<platform::json::Value>> send(
      orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params) = 0;
  // The same, the result held in the answer budget; by default `send` with no lease.
  virtual boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<HeldValue>> send_held(
      orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params);
  // As `send_held`, but an answer that is `unwanted` (when given) once its exchange has ended is
  // not parsed, and a rate-limited request is not sent again: the call fails with Custom
  // `kUnwantedAnswer`. By default `send_held`.
  virtual boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<HeldValue>> send_held_unless(
      orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params, Unwanted unwanted);
  virtual RpcTransportStats get_transport_stats() const = 0;
  virtual std::string url() const = 0;

 protected:
  RpcSender() = default;
  RpcSender(const RpcSender&) = default;
  RpcSender& operator=(const RpcSender&) = default;
};

}  // namespace orvane_rpc_client::rpc_sender
