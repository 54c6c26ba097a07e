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
// Opened channels kept ready: a request's records end in a few bursts, and the last (its root
// span) should not wait for the channel.open of the burst before it.
constexpr std::size_t kSpareChannels = 2;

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

// Never throws: a failed opening is an empty spare, and the batch that takes it opens its own
// channel at publication.
boost::asio::awaitable<std::optional<amqp::Channel>> open_channel(amqp::AmqpConnection event_connection) {
  try {
    auto opening = event_connection.get_channel();
    platform::Result<amqp::Channel> channel = co_await std::move(opening);
    if (channel) co_return std::optional<amqp::Channel>(std::move(*channel));
  } catch (...) {
  }
  co_return std::nullopt;
}

using Spare = std::optional<amqp::Channel>;

// Opens one channel per request, one at a time (so the pool lends it a single connection), until
// the publisher drops its end of the requests.
boost::asio::awaitable<void> open_spares(amqp::AmqpConnection event_connection,
                                         platform::async::UnboundedReceiver<bool> wanted,
                                         platform::async::UnboundedSender<Spare> spares) {
  try {
    for (;;) {
      auto want_op = wanted.recv();
      std::optional<bool> want = co_await std::move(want_op);
      if (!want) co_return;
      auto opening = open_channel(event_connection);
      Spare spare = co_await std::move(opening);
      // Once the publisher is gone the channel is dropped here, and so closed.
      if (!spares.send(std::move(spare))) co_return;
    }
  } catch (...) {
  }
}

// One batch at a time: what waits meanwhile goes into the next batch (up to its limit), so a
// busier road gets fuller batches rather than more batches in flight, each holding its records.
// The broker keeps the order within a channel only, so batches may still interleave at a queue.
boost::asio::awaitable<void> publish_records(EventReceiver receiver, amqp::AmqpConnection event_connection,
                                             platform::async::UnboundedSender<bool> wanted,
                                             platform::async::UnboundedReceiver<Spare> spares) {
  try {
    boost::asio::steady_timer linger(co_await boost::asio::this_coro::executor);
    bool busy = false;
    for (std::size_t i = 0; i < kSpareChannels; ++i) (void)wanted.send(true);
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
      // Every spare asked for comes, opened or empty, so this waits at most for the oldest
      // opening, which started before this batch did.
      auto taking = spares.recv();
      std::optional<Spare> spare = co_await std::move(taking);
      (void)wanted.send(true);
      auto publishing = publish_batch(std::move(batch), event_connection, spare ? std::move(*spare) : std::nullopt);
      co_await std::move(publishing);
    }
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Telemetry publisher stopped");
  }
}

}  // namespace

// Channels are opened ahead of the batches that take them, so the broker's channel.open round
// trip is not part of a record's delay; one that failed or broke meanwhile is replaced at
// publication. The spares end with the publisher: once it returns, its requests end and the
// opener stops after the opening in hand.
boost::asio::awaitable<void> telemetry_publisher(EventReceiver receiver, amqp::AmqpConnection event_connection) {
  auto [want_sender, want_receiver] = platform::async::unbounded_channel<bool>();
  auto [spare_sender, spare_receiver] = platform::async::unbounded_channel<Spare>();
  auto publishing =
      publish_records(std::move(receiver), event_connection, std::move(want_sender), std::move(spare_receiver));
  auto opening = open_spares(event_connection, std::move(want_receiver), std::move(spare_sender));
  auto both = std::move(publishing) && std::move(opening);
  co_await std::move(both);
}

}  // namespace common::poller
