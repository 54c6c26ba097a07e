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
#include "poller/road.hpp"

namespace common::poller {

namespace ces = shared_structs::checkpoint_event_struct;
namespace ss = shared_struct;
using event_wrapper::end_span;
using event_wrapper::EventWrapper;
using platform::Status;

// Submits the filled completion: a sweep goes through complete_sweep with its span, any other kind
// through complete_request. On success it closes the spans from the innermost out, acknowledges,
// and drops the request's give-back count. On failure it closes the send span with the error and
// hands the delivery to requeue_message. Returning ok without acknowledging leaves a closed
// channel's delivery to the broker, because the delivery task gives back only on failure.
boost::asio::awaitable<Status> handle_delivery_result(DeliveryJob job, ss::CompleteData complete_data) {
  const std::string& account_address = job.account_address();
  const EventWrapper& parent_event = job.check_and_complete_event;
  // A channel closed before submission leaves nothing to send; the broker redelivers the message
  // once the channel is gone.
  if (detail::left_to_redelivery(job.delivery, account_address)) co_return platform::ok();
  const EventWrapper send_span = parent_event.create_child_event(ces::EventName::SendCompleteDataToOrvane);

  Status submitted = platform::ok();
  std::string failure;
  if (const auto* sweep = std::get_if<ss::CompleteSweep>(&complete_data)) {
    auto op = job.rpc_pool.complete_sweep(*sweep, send_span);
    submitted = co_await std::move(op);
    if (!submitted) {
      failure = "Error completing sweep: " + submitted.error().detailed() +
                " for account address: " + platform::debug_text_cut(account_address) +
                " and complete data: " + ss::debug_form(*sweep);
    }
  } else {
    auto op = job.rpc_pool.complete_request(complete_data);
    submitted = co_await std::move(op);
    if (!submitted) {
      failure = "Error submitting completed tx: " + submitted.error().detailed() +
                " for account address: " + platform::debug_text_cut(account_address) +
                " and complete data: " + ss::debug_form(complete_data);
    }
  }

  // Checked again because the submission can outlast the channel; a closed channel now means the
  // acknowledgement below cannot land.
  if (detail::left_to_redelivery(job.delivery, account_address)) co_return platform::ok();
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
      auto op = end_span(job.root_event, std::nullopt, true);
      co_await std::move(op);
    }
    // If the acknowledgement fails, the failure is returned, the give-back count is kept, and the
    // delivery task gives the delivery back.
    auto ack_op = job.delivery.acker.ack();
    Status acked = co_await std::move(ack_op);
    if (!acked) co_return acked;
    job.give_backs->forget(job.kind(), job.transaction_hash(), account_address);
    platform::log::info(LOG_TARGET, "Message processed successfully");
    co_return platform::ok();
  }

  platform::log::error_message(LOG_TARGET, failure);
  {
    auto op = end_span(send_span, failure, false);
    co_await std::move(op);
  }
  auto requeue_op = requeue_message(job);
  co_return co_await std::move(requeue_op);
}

// Publishes a copy of the delivery on the same routing key with its retry count raised by one,
// then acknowledges the original. The request therefore comes back as a new message rather than as
// a redelivery.
boost::asio::awaitable<Status> requeue_message(const DeliveryJob& job) {
  const amqp::Delivery& delivery = job.delivery;
  const std::string& account_address = job.account_address();
  const std::string& transaction_hash = job.transaction_hash();
  const EventWrapper& parent_event = job.check_and_complete_event;
  if (detail::left_to_redelivery(delivery, account_address)) co_return platform::ok();
  const EventWrapper requeue_span = parent_event.create_child_event(ces::EventName::RequeuePollerMessage);

  const std::string body(delivery.data.begin(), delivery.data.end());
  // The body is read again from the delivery's own bytes. If it no longer reads as UTF-8 JSON, the
  // failure leaves the delivery to its task's give-back.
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
  auto publish_op = job.request_connection->publish_message_confirmed(delivery.routing_key, std::move(payload));
  Status published = co_await std::move(publish_op);
  const std::string request = detail::request_suffix(account_address, transaction_hash);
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
      // The give-back count is dropped only when the reject lands; a failed reject is returned,
      // and the task gives the delivery back.
      if (rejected) job.give_backs->forget(job.kind(), transaction_hash, account_address);
      co_return rejected;
    }
    // The delivery is given back at the retry count it came with: the refusal is its retry.
    job.give_backs->add(job.kind(), transaction_hash, account_address);
    // The failure sends the delivery back through its task's paused nack. The count just added
    // raises the retries that the next intake adds to the message's own count.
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
  // Acknowledged last, after the copy is confirmed and the spans are closed. If this fails, the
  // task gives the original back while the published copy stays queued, so both may come back.
  auto ack_op = delivery.acker.ack();
  co_return co_await std::move(ack_op);
}

}  // namespace common::poller
