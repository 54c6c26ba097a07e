// The telemetry publisher: empties one cycle's telemetry channel onto the event exchange.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/poller.hpp"
#include "platform/log.hpp"

namespace common::poller {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A batch this full means records come faster than batches go out: the next one then waits a
// little to fill up, since each batch costs the broker a channel. A quiet road (a request at a
// time) never waits.
constexpr std::size_t kBusyBatch = 16;
constexpr std::chrono::milliseconds kBusyLinger{3};

// A batch is one channel with its records published on it in order, one hand-off to the
// connection's thread: a channel per record cost the broker ten times the publication itself.
boost::asio::awaitable<void> publish_batch(std::vector<GenericOtelEventPayload> batch,
                                           const amqp::AmqpConnection& event_connection,
                                           std::optional<amqp::Channel> opened) {
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(batch.size());
  std::string json;
  for (const GenericOtelEventPayload& record : batch) {
    json.clear();
    json.reserve(128);
    record.write_json(json);
    payloads.emplace_back(json.begin(), json.end());
  }
  std::vector<platform::Status> published;
  try {
    if (opened && opened->state() == platform::amqp::ChannelState::Connected) {
      auto op = event_connection.publish_batch(std::move(*opened), "", std::move(payloads));
      published = co_await std::move(op);
    } else {
      auto op = event_connection.publish_batch("", std::move(payloads));
      published = co_await std::move(op);
    }
  } catch (const std::exception& e) {
    published.assign(batch.size(), platform::fail(std::string("publication threw: ") + e.what()));
  } catch (...) {
    published.assign(batch.size(), platform::fail("publication threw"));
  }
  for (const platform::Status& status : published) {
    if (!status) platform::log::error(LOG_TARGET, "Error publishing event: {}", status.error().detailed());
  }
}

// Never throws: it runs beside a batch going out, which a throw would cancel. Without a channel
// the batch opens its own at publication.
boost::asio::awaitable<std::optional<amqp::Channel>> open_channel(amqp::AmqpConnection event_connection) {
  try {
    auto opening = event_connection.get_channel();
    platform::Result<amqp::Channel> channel = co_await std::move(opening);
    if (channel) co_return std::optional<amqp::Channel>(std::move(*channel));
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace

// One batch at a time: what waits meanwhile goes into the next batch (up to its limit), so a
// busier road gets fuller batches rather than more batches in flight, each holding its records.
// The broker keeps the order within a channel only, so batches may still interleave at a queue.
// The next batch's channel is opened while the current batch goes out, so the broker's
// channel.open round trip is not part of a record's delay; one that failed or broke meanwhile is
// replaced at publication.
boost::asio::awaitable<void> telemetry_publisher(EventReceiver receiver, amqp::AmqpConnection event_connection) {
  try {
    boost::asio::steady_timer linger(co_await boost::asio::this_coro::executor);
    bool busy = false;
    std::optional<amqp::Channel> opened;
    {
      auto opening = open_channel(event_connection);
      opened = co_await std::move(opening);
    }
    for (;;) {
      auto op = receiver.recv_many(TELEMETRY_BATCH_SIZE);
      std::vector<GenericOtelEventPayload> batch = co_await std::move(op);
      if (batch.empty()) co_return;
      if (busy && batch.size() < TELEMETRY_BATCH_SIZE) {
        linger.expires_after(kBusyLinger);
        auto waiting = linger.async_wait(boost::asio::use_awaitable);
        co_await std::move(waiting);
        std::vector<GenericOtelEventPayload> more = receiver.try_recv_many(TELEMETRY_BATCH_SIZE - batch.size());
        for (auto& record : more) batch.push_back(std::move(record));
      }
      busy = batch.size() >= kBusyBatch;
      auto publishing = publish_batch(std::move(batch), event_connection, std::move(opened));
      auto opening = open_channel(event_connection);
      auto both = std::move(publishing) && std::move(opening);
      opened = co_await std::move(both);
    }
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped");
  }
}

}  // namespace common::poller
