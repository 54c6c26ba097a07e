#pragma once
// The steps of the request road below the poller: what the consumer loop, the delivery task and
// the poller's construction call on, kept out of the public header.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/poller.hpp"
#include "poller/delivery_task.hpp"

namespace common::poller {

// Publishes every record of the telemetry channel as JSON to the event exchange, in batches of at
// most TELEMETRY_BATCH_SIZE, until the channel is closed and drained. Started detached.
boost::asio::awaitable<void> telemetry_publisher(EventReceiver receiver, amqp::AmqpConnection event_connection);

boost::asio::awaitable<platform::Result<shared_struct::RequestData>> deserialize_request_data(
    std::vector<std::uint8_t> bytes);
boost::asio::awaitable<platform::Result<shared_struct::RequestData>> get_request_data_from_orvane(
    orvane_rpc_pool::OrvaneRpcPool pool, std::string account_address);

// Completes swap and withdrawal data from the request account; claims and sweeps pass unchanged.
// A swap or withdrawal completion for an account of another kind fails.
boost::asio::awaitable<platform::Result<shared_struct::CompleteData>> fill_complete_data(
    shared_struct::RequestData request_data, shared_struct::CompleteData complete_data);

// Submits the job's completion and settles its delivery: on success the spans are ended and the
// delivery acknowledged (its give-backs forgotten), on failure the message is requeued.
boost::asio::awaitable<platform::Status> handle_delivery_result(DeliveryJob job,
                                                                shared_struct::CompleteData complete_data);

// Both of these do nothing more, after one WARN line, and succeed once the delivery's consumer
// channel has closed (the broker redelivers it): before the submission, after it, and before the
// requeue's publication.
//
// Republishes the job's message with its retry count raised by one (confirmed and persistent,
// with the delivery's routing key), then acknowledges the delivery. A failed publication leaves
// the delivery unacknowledged and counts one give-back of the request, except one the broker
// returned as unroutable: that delivery is rejected without requeue (dead-lettered where the
// queue has a policy), and the rejection's outcome is returned. The job must outlive the call.
boost::asio::awaitable<platform::Status> requeue_message(const DeliveryJob& job);

namespace detail {
// The debug form of a body that is not UTF-8, as "Error parsing message" shows it: its first
// bytes, then its length and where the fault is.
std::string utf8_error_form(std::string_view body);
}  // namespace detail

}  // namespace common::poller
