// The telemetry publisher: empties one cycle's telemetry channel onto the event exchange.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/poller.hpp"
#include "platform/async/channel.hpp"
#include "platform/log.hpp"

namespace common::poller {
namespace {

// A batch this full means records come faster than batches go out: the next one then waits a
// little to fill up, since each batch costs the broker a channel.
constexpr std::size_t kBusyBatch = 16;
constexpr std::chrono::milliseconds kBusyLinger{3};
// Below that, a batch waits for the record that ends its trace (a request's root span), so that a
// request's records share one channel instead of two or three; the record that ends it never
// waits for more, and no batch waits longer than this.
constexpr std::chrono::milliseconds kQuietHold{5};
// Batches go out no closer together than this, so a moderate road (terminating records every few
// hundred microseconds) pays the broker a channel per millisecond rather than per request; a
// request at a time leaves more than this between its batches and never waits for it.
constexpr std::chrono::milliseconds kMinSpacing{1};

bool ends_a_trace(const std::vector<GenericOtelEventPayload>& records) {
  for (const GenericOtelEventPayload& record : records) {
    if (record.is_trace_terminating) return true;
  }
  return false;
}

// Adds the records that come until `deadline` or a full batch; with `until_trace_end`, only until
// a record that ends its trace has come.
boost::asio::awaitable<void> fill(EventReceiver& receiver, std::vector<GenericOtelEventPayload>& batch,
                                  std::chrono::steady_clock::time_point deadline, bool until_trace_end) {
  bool ended = until_trace_end && ends_a_trace(batch);
  while (!ended && batch.size() < TELEMETRY_BATCH_SIZE) {
    auto more_op = receiver.recv_many_until(TELEMETRY_BATCH_SIZE - batch.size(), deadline);
    std::vector<GenericOtelEventPayload> more = co_await std::move(more_op);
    if (more.empty()) co_return;
    ended = until_trace_end && ends_a_trace(more);
    for (auto& record : more) batch.push_back(std::move(record));
  }
}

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

using Spare = std::optional<amqp::Channel>;

// Never throws: it runs detached. What it opened goes into the stock, or is closed again when the
// publisher is gone. Without a connection, or when the opening fails, the stock gets nothing
// usable, and its batch then opens a channel of its own at publication.
boost::asio::awaitable<void> open_spare(std::optional<amqp::Connection> connection,
                                        platform::async::UnboundedSender<Spare> stock) {
  Spare channel;
  try {
    if (connection) {
      auto opening = connection->open_channel();
      platform::Result<amqp::Channel> opened = co_await std::move(opening);
      if (opened) channel.emplace(std::move(*opened));
    }
  } catch (...) {
  }
  (void)stock.send(std::move(channel));
}

// The connection the spares are opened on: one for all of them, so that openings in flight at
// once do not each make the pool open a connection (and a thread) of their own. It goes back to
// the pool at once; channels outlive the lease, as every channel taken from the pool does.
boost::asio::awaitable<std::optional<amqp::Connection>> spare_source(const amqp::AmqpConnection& event_connection) {
  try {
    auto taking = amqp::ConnectionPool::take(event_connection.pool());
    auto lease = co_await std::move(taking);
    if (lease) co_return std::optional<amqp::Connection>(**lease);
  } catch (...) {
  }
  co_return std::nullopt;
}

// Starts the opening of one spare; the source connection is taken again once it has broken.
boost::asio::awaitable<void> open_one(std::optional<amqp::Connection>& source,
                                      const amqp::AmqpConnection& event_connection,
                                      const platform::async::UnboundedSender<Spare>& stock) {
  if (!source || source->state() != platform::amqp::ConnectionState::Connected) {
    auto taking = spare_source(event_connection);
    source = co_await std::move(taking);
  }
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, open_spare(source, stock), boost::asio::detached);
}

}  // namespace

// One batch at a time: what waits meanwhile goes into the next batch (up to its limit), so a
// busier road gets fuller batches rather than more batches in flight, each holding its records.
// The broker keeps the order within a channel only, so batches may still interleave at a queue.
// Channels are opened ahead, several at once, into a small stock: the broker's channel.open round
// trip (half a millisecond and more on a loaded broker) then stays out of a record's delay even
// when batches follow each other closely, as a request's first and last records do. Each batch
// takes one channel and starts the opening of its replacement, so the broker opens no more
// channels than before; one that failed or broke meanwhile is replaced at publication.
boost::asio::awaitable<void> telemetry_publisher(EventReceiver receiver, amqp::AmqpConnection event_connection) {
  try {
    bool busy = false;
    std::chrono::steady_clock::time_point last_sent{};
    auto [stock, spares] = platform::async::unbounded_channel<Spare>();
    std::optional<amqp::Connection> source;
    for (std::size_t i = 0; i < TELEMETRY_SPARE_CHANNELS; ++i) {
      auto refilling = open_one(source, event_connection, stock);
      co_await std::move(refilling);
    }
    for (;;) {
      auto op = receiver.recv_many(TELEMETRY_BATCH_SIZE);
      std::vector<GenericOtelEventPayload> batch = co_await std::move(op);
      if (batch.empty()) co_return;
      const auto taken = std::chrono::steady_clock::now();
      {
        auto filling = busy ? fill(receiver, batch, taken + kBusyLinger, false)
                            : fill(receiver, batch, taken + kQuietHold, true);
        co_await std::move(filling);
      }
      {
        auto spacing = fill(receiver, batch, last_sent + kMinSpacing, false);
        co_await std::move(spacing);
      }
      busy = batch.size() >= kBusyBatch;
      // The stock's sender lives here, so a spare always comes (opened or not).
      auto taking = spares.recv();
      std::optional<Spare> spare = co_await std::move(taking);
      last_sent = std::chrono::steady_clock::now();
      auto publishing = publish_batch(std::move(batch), event_connection, spare ? std::move(*spare) : Spare{});
      co_await std::move(publishing);
      // After the publication, whose hand-off to the connection's thread it would otherwise delay.
      auto refilling = open_one(source, event_connection, stock);
      co_await std::move(refilling);
    }
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped");
  }
}

}  // namespace common::poller
