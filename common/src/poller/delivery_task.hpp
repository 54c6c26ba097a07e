#pragma once
// The detached task that carries one accepted delivery to its completion or requeue.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/poller.hpp"
#include "platform/async/semaphore.hpp"

namespace common::poller {

// What the consumer loop hands over; the task owns all of it.
struct DeliveryJob {
  CheckFn check;
  orvane_rpc_pool::OrvaneRpcPool rpc_pool;
  std::shared_ptr<const amqp::AmqpConnection> request_connection;
  std::shared_ptr<platform::async::Semaphore> semaphore;
  amqp::Delivery delivery;
  shared_struct::PollerMessage message;
  shared_struct::RequestData request_data;
  event_wrapper::EventWrapper root_event;
  event_wrapper::EventWrapper check_and_complete_event;
  std::string account_address;
  std::string transaction_hash;
};

boost::asio::awaitable<void> delivery_task(DeliveryJob job);

}  // namespace common::poller
