#pragma once
// The poller of one poller cycle: it consumes the request queue and carries every request through
// the fresh read of its account, the chain logic's check, the filling of the completion and its
// submission, then acknowledges or requeues the delivery.
//
// Written once for any chain logic. The logic is copied into every delivery task; the tasks are
// detached and outlive the poller, holding their own copies and shares of what they use.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/amqp.hpp"
#include "common/event_factory.hpp"
#include "common/event_wrapper.hpp"
#include "common/give_back_ledger.hpp"
#include "common/orvane_rpc_pool.hpp"
#include "common/poller_config.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/error.hpp"

namespace common::poller {

inline constexpr std::string_view LOG_TARGET = "common::poller";

// The telemetry publisher takes at most this many waiting records at once.
inline constexpr std::size_t TELEMETRY_BATCH_SIZE = 100;
// While more records than this wait for the publisher, the consumer loop takes no new delivery:
// a road faster than its broker's telemetry would otherwise grow the backlog without bound.
inline constexpr std::size_t TELEMETRY_BACKLOG_LIMIT = 10000;

using shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using EventReceiver = platform::async::UnboundedReceiver<GenericOtelEventPayload>;

// The chain logic's check with the logic's type erased: each call works on its own copy of the
// logic. Safe to call from several tasks at once.
using CheckFn = std::function<boost::asio::awaitable<platform::Result<shared_struct::CompleteData>>(
    shared_struct::PollerMessage, shared_struct::RequestData, event_wrapper::EventWrapper)>;

// Everything of a poller but its chain logic.
struct PollerParts {
  amqp::Consumer consumer;
  std::shared_ptr<const amqp::AmqpConnection> request_connection;
  std::shared_ptr<const event_factory::EventFactory> event_factory;
  orvane_rpc_pool::OrvaneRpcPool rpc_pool;
  std::uint32_t max_retry_count = 0;
};

// The permits of the requests in work, one per request from its account read to its end. One
// set serves every poller cycle of a service run: the delivery tasks of an ended cycle run on
// (until their next step) while the broker hands their deliveries to the next cycle, and must
// still count against it.
using WorkPermits = std::shared_ptr<platform::async::Semaphore>;
inline WorkPermits work_permits(std::uint16_t prefetch_count) {
  return platform::async::Semaphore::create(prefetch_count);
}

// The service name of a configured chain id; "Unknown chain id: N" for any chain without one.
platform::Result<std::string> service_name(std::uint32_t chain_id);

// The construction's broker work, pool, event factory and telemetry publisher, in that order.
boost::asio::awaitable<platform::Result<PollerParts>> build_parts(poller_config::PollerConfig config);

// The consumer loop over `parts`, starting a detached delivery task per accepted delivery, each
// under one of `permits`, its refused requeues counted in `give_backs`. Ends only with an error.
boost::asio::awaitable<platform::Error> consumer_loop(PollerParts& parts, CheckFn check, WorkPermits permits,
                                                      GiveBacks give_backs);

namespace detail {

// Awaits the logic's check on a copy of the logic that the coroutine frame owns.
template <shared_struct::PollerLogic T>
boost::asio::awaitable<platform::Result<shared_struct::CompleteData>> check_with(
    T logic, shared_struct::PollerMessage message, shared_struct::RequestData request_data,
    event_wrapper::EventWrapper event) {
  auto op = logic.process_message(message, std::move(request_data), std::move(event));
  co_return co_await std::move(op);
}

}  // namespace detail

template <shared_struct::PollerLogic T>
CheckFn make_check(T logic) {
  return [logic = std::move(logic)](shared_struct::PollerMessage message, shared_struct::RequestData request_data,
                                    event_wrapper::EventWrapper event) {
    return detail::check_with<T>(logic, std::move(message), std::move(request_data), std::move(event));
  };
}

template <shared_struct::PollerLogic T>
class Poller {
 public:
  // Builds a poller from copies of the configuration and the chain logic; no partial poller on
  // failure.
  static boost::asio::awaitable<platform::Result<Poller>> create(poller_config::PollerConfig config, T logic) {
    auto op = build_parts(std::move(config));
    platform::Result<PollerParts> parts = co_await std::move(op);
    if (!parts) co_return platform::fail(std::move(parts).error());
    co_return Poller(std::move(*parts), std::move(logic));
  }

  // The consumer loop; its only outcome is an error. The poller must outlive the call. `permits`
  // and `give_backs` are the service run's one set and ledger (see `work_permits` and
  // `give_back_ledger`), handed to every cycle's poller.
  boost::asio::awaitable<platform::Error> poll(WorkPermits permits, GiveBacks give_backs) {
    return consumer_loop(parts_, make_check(logic_), std::move(permits), std::move(give_backs));
  }

  // The broker handles and pool it works with; tests read the consumer's connection.
  const PollerParts& parts() const noexcept { return parts_; }

 private:
  Poller(PollerParts parts, T logic) : parts_(std::move(parts)), logic_(std::move(logic)) {}

  PollerParts parts_;
  T logic_;
};

}  // namespace common::poller
