// The consumer loop: one delivery at a time up to the start of its delivery task.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/poller.hpp"
#include "poller/delivery_task.hpp"
#include "poller/road.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace common::poller {

namespace ces = shared_structs::checkpoint_event_struct;
using event_wrapper::EventWrapper;
using platform::Error;
using platform::Result;

namespace detail {

std::string utf8_error_form(std::string_view body) {
  // The fault is found in the whole body; only its first bytes are written out (no character
  // boundary: the body is not UTF-8), as a 1 MB body gave a 5 MB log line.
  constexpr std::size_t shown = platform::kQuotedBytes;
  const platform::Utf8Fault fault = platform::find_utf8_fault(body);
  std::string bytes = "[";
  for (std::size_t i = 0; i < body.size() && i < shown; ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(static_cast<unsigned char>(body[i]));
  }
  if (body.size() > shown) bytes += ", " + platform::cut_note(body.size());
  bytes += "]";
  const std::string len = fault.error_len ? "Some(" + std::to_string(*fault.error_len) + ")" : "None";
  return "Some(FromUtf8Error { bytes: " + bytes +
         ", error: Utf8Error { valid_up_to: " + std::to_string(fault.valid_up_to) + ", error_len: " + len + " } })";
}

// The reader's texts end with " at line N column M"; the position is split off as its own fields.
std::string json_error_form(const Error& error) {
  const std::string& text = error.text();
  const std::size_t at = text.rfind(" at line ");
  if (at != std::string::npos) {
    const std::string_view tail = std::string_view(text).substr(at + 9);
    const std::size_t col = tail.find(" column ");
    if (col != std::string_view::npos) {
      const std::string_view line = tail.substr(0, col);
      const std::string_view column = tail.substr(col + 8);
      const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
      };
      if (digits(line) && digits(column)) {
        return "Some(Error(" + platform::debug_text(text.substr(0, at)) + ", line: " + std::string(line) +
               ", column: " + std::string(column) + "))";
      }
    }
  }
  return "Some(Error(" + platform::debug_text(error.detailed()) + "))";
}

}  // namespace detail

namespace {

boost::asio::awaitable<platform::Status> settle(const amqp::Delivery& delivery) {
  auto op = delivery.acker.ack();
  co_return co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<Error> consumer_loop(PollerParts& parts, CheckFn check, WorkPermits permits,
                                            GiveBacks give_backs) {
  platform::log::info(LOG_TARGET, "Poller Started");
  const auto executor = co_await boost::asio::this_coro::executor;

  for (;;) {
    // Intake waits (and only intake) while the telemetry backlog is over its limit.
    while (parts.event_factory->event_sender.queued() > TELEMETRY_BACKLOG_LIMIT) {
      boost::asio::steady_timer pause(executor, std::chrono::milliseconds(1));
      auto pause_op = pause.async_wait(boost::asio::use_awaitable);
      co_await std::move(pause_op);
    }
    auto next_op = parts.consumer.next();
    Result<std::optional<amqp::Delivery>> item = co_await std::move(next_op);
    if (!item) co_return std::move(item).error();
    if (!*item) {
      platform::log::error(LOG_TARGET, "Connection closed");
      co_return Error("Connection closed");
    }
    amqp::Delivery delivery = std::move(**item);

    const std::string body(reinterpret_cast<const char*>(delivery.data.data()), delivery.data.size());
    std::optional<std::string> unreadable;
    Result<shared_struct::PollerMessage> message = platform::fail("not read");
    if (!platform::is_utf8(body)) {
      unreadable = detail::utf8_error_form(body);
    } else {
      message = shared_struct::PollerMessage::from_json(body);
      if (!message) unreadable = detail::json_error_form(message.error());
    }
    if (unreadable) {
      platform::log::error(LOG_TARGET, "Error parsing message: {}", *unreadable);
      auto acked_op = settle(delivery);
      platform::Status acked = co_await std::move(acked_op);
      if (!acked) co_return std::move(acked).error();
      continue;
    }

    auto carried_op = deserialize_request_data(message->request_account_data);
    Result<shared_struct::RequestData> carried = co_await std::move(carried_op);
    if (!carried) {
      // Nothing can be done with a request whose account bytes do not decode: it would come
      // back on every cycle, so it is dropped like an unreadable body.
      platform::log::error(LOG_TARGET, "Error parsing message: {}",
                           "Some(Error(" + platform::debug_text(carried.error().detailed()) + "))");
      auto acked_op = settle(delivery);
      platform::Status acked = co_await std::move(acked_op);
      if (!acked) co_return std::move(acked).error();
      continue;
    }
    shared_struct::RequestData request_data = std::move(*carried);

    // The account read and everything after it run in the delivery's own task, under a permit,
    // so the loop is back for the next delivery at once and prefetch bounds the work in progress.
    EventWrapper root = parts.event_factory->create_event_from_poller_message(*message, request_data);
    EventWrapper check_and_complete = root.create_child_event(ces::EventName::CheckAndCompleteRequest);
    DeliveryJob job{
        .check = check,
        .rpc_pool = parts.rpc_pool,
        .request_connection = parts.request_connection,
        .semaphore = permits,
        .give_backs = give_backs,
        .max_retry_count = parts.max_retry_count,
        .delivery = std::move(delivery),
        .message = std::move(*message),
        .request_data = std::move(request_data),
        .root_event = std::move(root),
        .check_and_complete_event = std::move(check_and_complete),
    };
    boost::asio::co_spawn(executor, delivery_task(std::move(job)), boost::asio::detached);
  }
}

}  // namespace common::poller
