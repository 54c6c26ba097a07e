#pragma once
// The chain logic for the Sui chain: checks a request's transaction on a Sui full node and
// yields the partial completion data that the poller then fills and submits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/error.hpp"
#include "tolm_poller/sui_client.hpp"

namespace tolm_poller::tolm_poller_logic {

// What a swap event's type must contain.
inline constexpr std::string_view kSwapEventSuffix = "::liquidity_pool::SwapEvent";
// The fetch loop gives up once the next back-off delay would exceed this.
inline constexpr std::uint64_t kMaxRetryDelayMs = 60000;

// How the fetch loop waits between attempts: a steady timer on the calling coroutine's
// executor by default, so only the check is suspended, never a thread.
using Pause = boost::asio::awaitable<void> (*)(std::chrono::milliseconds);
boost::asio::awaitable<void> timer_pause(std::chrono::milliseconds delay);

class TolmPollerLogic {
 public:
  // Builds the Sui client and probes the node; a failure ends the process (status 101) with the
  // failure's text, since a chain logic has no failure result.
  static boost::asio::awaitable<TolmPollerLogic> create(std::string external_rpc_url,
                                                        std::uint64_t retry_initial_delay_ms,
                                                        std::uint32_t retry_max_attempts);
  // The same, handing the failure back.
  static boost::asio::awaitable<platform::Result<TolmPollerLogic>> try_create(std::string external_rpc_url,
                                                                              std::uint64_t retry_initial_delay_ms,
                                                                              std::uint32_t retry_max_attempts);

  // A logic without a client, whose checks all fail; Asio's co_spawn needs one to exist.
  TolmPollerLogic() = default;

  // Over a client of the caller's. `retry_max_attempts` bounds the fetch loop only when the
  // initial delay is 0 (the delay cap cannot).
  TolmPollerLogic(std::shared_ptr<const sui_client::SuiApi> sui_client, std::uint64_t retry_initial_delay_ms,
                  std::uint32_t retry_max_attempts, Pause pause = &timer_pause);

  // Takes the configured contract address (see sui_client::parse_address for the accepted forms)
  // in canonical form and sets the swap event suffix. Refuses any other text, the empty one too;
  // the logic is then left unchanged.
  platform::Status set_contract_address(std::string_view contract_address);

  // Checks the transaction that `message` names, under `event` (the "Check transaction status"
  // span, which it does not end). The digest is read and everything needed copied at the call,
  // so the returned task depends neither on `message` nor on this logic.
  boost::asio::awaitable<platform::Result<common::shared_struct::CompleteData>> process_message(
      const common::shared_struct::PollerMessage& message, common::shared_struct::RequestData request_data,
      common::event_wrapper::EventWrapper event) const;

  const std::string& contract_address() const noexcept { return contract_address_; }
  const std::string& swap_event_suffix() const noexcept { return swap_event_suffix_; }
  const std::shared_ptr<const sui_client::SuiApi>& sui_client() const noexcept { return sui_client_; }
  std::uint64_t retry_initial_delay_ms() const noexcept { return retry_initial_delay_ms_; }
  std::uint32_t retry_max_attempts() const noexcept { return retry_max_attempts_; }

 private:
  std::string contract_address_;
  std::string swap_event_suffix_;
  std::shared_ptr<const sui_client::SuiApi> sui_client_;
  std::uint64_t retry_initial_delay_ms_ = 0;
  std::uint32_t retry_max_attempts_ = 0;
  Pause pause_ = &timer_pause;
};

static_assert(common::shared_struct::PollerLogic<TolmPollerLogic>);

}  // namespace tolm_poller::tolm_poller_logic
