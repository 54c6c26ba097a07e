// The last steps of a request: submission, acknowledgement, or requeue.
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/poller.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "poller/delivery_task.hpp"

namespace common::poller {

namespace ces = shared_structs::checkpoint_event_struct;
namespace ss = shared_struct;
using event_wrapper::EventWrapper;
using platform::Status;

namespace {

boost::asio::awaitable<void> end_span(const EventWrapper& span, std::optional<std::string> error, bool terminating) {
  auto op = span.end_and_send_event(std::move(error), terminating);
  (void)co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<Status> handle_delivery_result(orvane_rpc_pool::OrvaneRpcPool rpc_pool,
                                                      std::shared_ptr<const amqp::AmqpConnection> request_connection,
                                                      amqp::Delivery delivery, ss::CompleteData complete_data,
                                                      std::string account_address, std::string transaction_hash,
                                                      EventWrapper parent_event, EventWrapper root_event,
                                                      GiveBacks give_backs) {
  if (detail::left_to_redelivery(delivery, account_address)) co_return platform::ok();
  const EventWrapper send_span = parent_event.create_child_event(ces::EventName::SendCompleteDataToOrvane);

  Status submitted = platform::ok();
  std::string failure;
  if (const auto* sweep = std::get_if<ss::CompleteSweep>(&complete_data)) {
    auto op = rpc_pool.complete_sweep(*sweep, send_span);
    submitted = co_await std::move(op);
    if (!submitted) {
      failure = "Error completing sweep: " + submitted.error().detailed() +
                " for account address: " + platform::debug_text_cut(account_address) +
                " and complete data: " + ss::debug_form(*sweep);
    }
  } else {
    auto op = rpc_pool.complete_request(complete_data);
    submitted = co_await std::move(op);
    if (!submitted) {
      failure = "Error submitting completed tx: " + submitted.error().detailed() +
                " for account address: " + platform::debug_text_cut(account_address) +
                " and complete data: " + ss::debug_form(complete_data);
    }
  }

  if (detail::left_to_redelivery(delivery, account_address)) co_return platform::ok();
  if (submitted) {
    {
      auto op = end_span(send_span, std::nullopt, false);
      co_await std::move(op);
    }
    {
      auto op = end_span(parent_event, std::nullopt, false);
      co_await std::move(op);
    }
    {
      auto op = end_span(root_event, std::nullopt, true);
      co_await std::move(op);
    }
    auto ack_op = delivery.acker.ack();
    Status acked = co_await std::move(ack_op);
    if (!acked) co_return acked;
    give_backs->forget(transaction_hash, account_address);
    platform::log::info(LOG_TARGET, "Message processed successfully");
    co_return platform::ok();
  }

  platform::log::error_message(LOG_TARGET, failure);
  {
    auto op = end_span(send_span, failure, false);
    co_await std::move(op);
  }
  auto requeue_op = requeue_message(std::move(request_connection), std::move(delivery), std::move(account_address),
                                    std::move(transaction_hash), std::move(parent_event), std::move(give_backs));
  co_return co_await std::move(requeue_op);
}

boost::asio::awaitable<Status> requeue_message(std::shared_ptr<const amqp::AmqpConnection> request_connection,
                                               amqp::Delivery delivery, std::string account_address,
                                               std::string transaction_hash, EventWrapper parent_event,
                                               GiveBacks give_backs) {
  if (detail::left_to_redelivery(delivery, account_address)) co_return platform::ok();
  const EventWrapper requeue_span = parent_event.create_child_event(ces::EventName::RequeuePollerMessage);

  const std::string body(delivery.data.begin(), delivery.data.end());
  if (!platform::is_utf8(body)) co_return platform::fail("Requeued message body is not valid UTF-8");
  platform::Result<ss::PollerMessage> message = ss::PollerMessage::from_json(body);
  if (!message) co_return platform::fail(std::move(message).error());
  // Raised without wrapping: at the largest count the message stays at it.
  if (message->retry_count < std::numeric_limits<std::uint32_t>::max()) ++message->retry_count;
  std::string json;
  json.reserve(128);
  json += message->to_json();
  std::vector<std::uint8_t> payload(json.begin(), json.end());

  // Confirmed and persistent: the delivery is acknowledged only once the broker holds the copy.
  auto publish_op = request_connection->publish_message_confirmed(delivery.routing_key, std::move(payload));
  Status published = co_await std::move(publish_op);
  const std::string request = " for account address: " + platform::debug_text_cut(account_address) +
                              " and transaction hash: " + platform::debug_text_cut(transaction_hash);
  if (!published) {
    std::string text = "Error requeuing message: " + published.error().detailed() + request;
    platform::log::error_message(LOG_TARGET, text);
    {
      auto op = end_span(requeue_span, text, false);
      co_await std::move(op);
    }
    {
      auto op = end_span(parent_event, text, false);
      co_await std::move(op);
    }
    if (published.error().kind() == platform::Error::Kind::Unroutable) {
      // Its routing key reaches no queue through the request exchange, so no later attempt can
      // do better; left unacknowledged it would hold a prefetch slot and come back unchanged.
      // Rejected without requeue, it goes where the queue's dead-letter policy sends it.
      auto reject_op = delivery.acker.reject();
      Status rejected = co_await std::move(reject_op);
      if (rejected) give_backs->forget(transaction_hash, account_address);
      co_return rejected;
    }
    // The delivery is given back at the retry count it came with: the refusal is its retry.
    give_backs->add(transaction_hash, account_address);
    co_return platform::fail(std::move(text));
  }

  std::string text = "Message requeued with retry count: " + std::to_string(message->retry_count) + request;
  platform::log::error_message(LOG_TARGET, text);
  {
    auto op = end_span(requeue_span, text, false);
    co_await std::move(op);
  }
  {
    auto op = end_span(parent_event, text, false);
    co_await std::move(op);
  }
  auto ack_op = delivery.acker.ack();
  co_return co_await std::move(ack_op);
}

}  // namespace common::poller
