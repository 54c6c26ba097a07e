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

// Where the first invalid sequence starts, and how long it is (none when the input merely ends
// inside a sequence).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

Utf8Fault utf8_fault(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (platform::decode_utf8(text, at)) {
      i = at;
      continue;
    }
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (width == 0) return {i, 1};
    std::size_t good = 1;
    for (; good < width; ++good) {
      if (i + good >= text.size()) return {i, std::nullopt};
      const unsigned char c = byte(i + good);
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    return {i, good};
  }
  return {text.size(), std::nullopt};
}

std::string utf8_error_form(std::string_view body) {
  // The fault is found in the whole body; only its first 1,024 bytes are written out, as a
  // 1 MB body gave a 5 MB log line.
  constexpr std::size_t shown = 1024;
  const Utf8Fault fault = utf8_fault(body);
  std::string bytes = "[";
  for (std::size_t i = 0; i < body.size() && i < shown; ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(static_cast<unsigned char>(body[i]));
  }
  if (body.size() > shown) bytes += ", ...(" + std::to_string(body.size()) + " bytes)";
  bytes += "]";
  const std::string len = fault.error_len ? "Some(" + std::to_string(*fault.error_len) + ")" : "None";
  return "Some(FromUtf8Error { bytes: " + bytes + ", error: Utf8Error { valid_up_to: " +
         std::to_string(fault.valid_up_to) + ", error_len: " + len + " } })";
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

boost::asio::awaitable<Error> consumer_loop(PollerParts& parts, CheckFn check, WorkPermits permits) {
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
    std::string address = message->request_account_address;
    std::string hash = message->transaction_hash;
    DeliveryJob job{
        .check = check,
        .rpc_pool = parts.rpc_pool,
        .request_connection = parts.request_connection,
        .semaphore = permits,
        .max_retry_count = parts.max_retry_count,
        .delivery = std::move(delivery),
        .message = std::move(*message),
        .request_data = std::move(request_data),
        .root_event = std::move(root),
        .check_and_complete_event = std::move(check_and_complete),
        .account_address = std::move(address),
        .transaction_hash = std::move(hash),
    };
    boost::asio::co_spawn(executor, delivery_task(std::move(job)), boost::asio::detached);
  }
}

}  // namespace common::poller
