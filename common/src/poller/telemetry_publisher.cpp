// The telemetry publisher: empties one cycle's telemetry channel onto the event exchange.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/poller.hpp"
#include "platform/log.hpp"

namespace common::poller {
namespace {

// One publication after another, so a batch reaches the broker in channel order.
boost::asio::awaitable<void> publish_batch(std::vector<GenericOtelEventPayload> batch,
                                           amqp::AmqpConnection event_connection) {
  for (const GenericOtelEventPayload& record : batch) {
    platform::Status published = platform::fail("publication not attempted");
    try {
      std::string json;
      json.reserve(128);
      record.write_json(json);
      auto op = event_connection.publish_message("", std::string_view(json), amqp::BasicProperties{});
      published = co_await std::move(op);
    } catch (const std::exception& e) {
      published = platform::fail(std::string("publication threw: ") + e.what());
    } catch (...) {
      published = platform::fail("publication threw");
    }
    if (!published) platform::log::error(LOG_TARGET, "Error publishing event: {}", published.error().detailed());
  }
}

}  // namespace

boost::asio::awaitable<void> telemetry_publisher(EventReceiver receiver, amqp::AmqpConnection event_connection) {
  try {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto op = receiver.recv_many(TELEMETRY_BATCH_SIZE);
      std::vector<GenericOtelEventPayload> batch = co_await std::move(op);
      if (batch.empty()) co_return;
      boost::asio::co_spawn(executor, publish_batch(std::move(batch), event_connection), boost::asio::detached);
    }
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped");
  }
}

}  // namespace common::poller
