#pragma once
// The detached task that carries one accepted delivery to its completion or requeue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/poller.hpp"
#include "platform/async/semaphore.hpp"

namespace common::poller {

// How long a delivery the task could not settle waits before it is given back to the broker.
inline constexpr std::chrono::seconds GIVE_BACK_PAUSE{1};

// What the consumer loop hands over; the task owns all of it.
struct DeliveryJob {
  CheckFn check;
  orvane_rpc_pool::OrvaneRpcPool rpc_pool;
  std::shared_ptr<const amqp::AmqpConnection> request_connection;
  std::shared_ptr<platform::async::Semaphore> semaphore;
  GiveBacks give_backs;
  std::uint32_t max_retry_count = 0;
  amqp::Delivery delivery;
  shared_struct::PollerMessage message;
  // The copy carried in the message until the task's fresh read of the account replaces it.
  shared_struct::RequestData request_data;
  event_wrapper::EventWrapper root_event;
  event_wrapper::EventWrapper check_and_complete_event;

  const std::string& account_address() const noexcept { return message.request_account_address; }
  const std::string& transaction_hash() const noexcept { return message.transaction_hash; }
  shared_struct::TransactionExecutionRequestType kind() const noexcept { return message.type; }
};

// Under a permit of the semaphore, taken before anything else: the fresh read of the request
// account, the retry limit and the already-final check (each of which may settle the delivery),
// then the check, the filling and the completion or requeue. Stops after any step once the
// delivery's channel has closed. The retry limit applies to the message's retry count plus the
// request's give-backs after refused requeues. A delivery it cannot settle while its channel
// lives (a requeue that failed, retry-limit records not sent, an acknowledgement refused, an
// escaped exception) is given back with basic.nack after GIVE_BACK_PAUSE, so the broker hands it
// out again.
boost::asio::awaitable<void> delivery_task(DeliveryJob job);

namespace detail {
// The error text of a request that is already final, if it is.
std::optional<std::string_view> already_final(const shared_struct::RequestData& data);

// " for account address: ... and transaction hash: ...", each value quoted by its first bytes.
std::string request_suffix(std::string_view account_address, std::string_view transaction_hash);

// True once the delivery's consumer channel has closed, after one WARN line: the broker hands the
// message out again, so this copy must neither submit, nor republish, nor end more spans.
bool left_to_redelivery(const amqp::Delivery& delivery, std::string_view account_address);
bool left_to_redelivery(const platform::amqp::Acker& acker, std::string_view account_address);
}  // namespace detail

}  // namespace common::poller
