// The telemetry publisher: empties one cycle's telemetry channel onto the event exchange.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/poller.hpp"
#include "platform/log.hpp"
#include "poller/road.hpp"

namespace common::poller {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A batch this full means records come faster than batches go out: the next one then waits a
// little to fill up, since each batch costs the broker a channel.
constexpr std::size_t kBusyBatch = 16;
constexpr std::chrono::milliseconds kBusyLinger{3};
// Below that, a batch stays open for the record that ends its trace (a request's root span), so
// that a request's records share one channel instead of two or three; no batch stays open longer
// than this.
constexpr std::chrono::milliseconds kQuietHold{5};
// Batches end no closer together than this, so a moderate road (terminating records every few
// hundred microseconds) pays the broker a channel per millisecond rather than per request.
constexpr std::chrono::milliseconds kMinSpacing{1};

bool ends_a_trace(const std::vector<GenericOtelEventPayload>& records) {
  for (const GenericOtelEventPayload& record : records) {
    if (record.is_trace_terminating) return true;
  }
  return false;
}

// Adds the records that come until `deadline` or a full batch.
boost::asio::awaitable<void> fill(EventReceiver& receiver, std::vector<GenericOtelEventPayload>& batch,
                                  std::chrono::steady_clock::time_point deadline) {
  while (batch.size() < TELEMETRY_BATCH_SIZE) {
    auto more_op = receiver.recv_many_until(TELEMETRY_BATCH_SIZE - batch.size(), deadline);
    std::vector<GenericOtelEventPayload> more = co_await std::move(more_op);
    if (more.empty()) co_return;
    for (auto& record : more) batch.push_back(std::move(record));
  }
}

std::vector<std::vector<std::uint8_t>> payloads_of(const std::vector<GenericOtelEventPayload>& records) {
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(records.size());
  std::string json;
  for (const GenericOtelEventPayload& record : records) {
    json.clear();
    json.reserve(128);
    record.write_json(json);
    payloads.emplace_back(json.begin(), json.end());
  }
  return payloads;
}

// What a publication throws fails each of its `count` records; every failure is logged.
boost::asio::awaitable<void> logged(std::size_t count,
                                    boost::asio::awaitable<std::vector<platform::Status>> publication) {
  std::vector<platform::Status> published;
  try {
    published = co_await std::move(publication);
  } catch (const std::exception& e) {
    published.assign(count, platform::fail(std::string("publication threw: ") + e.what()));
  } catch (...) {
    published.assign(count, platform::fail("publication threw"));
  }
  for (const platform::Status& status : published) {
    if (!status) platform::log::error(LOG_TARGET, "Error publishing event: {}", status.error().detailed());
  }
}

// A batch is one channel with its records published on it in order, one hand-off to the
// connection's thread: a channel per record cost the broker ten times the publication itself.
// The records are written inside the publication, so that what that throws is logged with them.
boost::asio::awaitable<std::vector<platform::Status>> batch_published(std::vector<GenericOtelEventPayload> batch,
                                                                      const amqp::AmqpConnection& event_connection,
                                                                      std::optional<amqp::Channel> opened) {
  std::vector<std::vector<std::uint8_t>> payloads = payloads_of(batch);
  if (opened && opened->state() == platform::amqp::ChannelState::Connected) {
    auto op = event_connection.publish_batch(std::move(*opened), "", std::move(payloads));
    co_return co_await std::move(op);
  }
  auto op = event_connection.publish_batch("", std::move(payloads));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> publish_batch(std::vector<GenericOtelEventPayload> batch,
                                           const amqp::AmqpConnection& event_connection,
                                           std::optional<amqp::Channel> opened) {
  const std::size_t count = batch.size();
  auto publication = batch_published(std::move(batch), event_connection, std::move(opened));
  auto logging = logged(count, std::move(publication));
  co_await std::move(logging);
}

// One part of a batch that goes out as its records come, on `channel`, which stays open for
// the next part; a channel missing or lost is replaced first.
boost::asio::awaitable<std::vector<platform::Status>> part_published(std::vector<GenericOtelEventPayload> part,
                                                                     const amqp::AmqpConnection& event_connection,
                                                                     std::optional<amqp::Channel>& channel) {
  std::vector<std::vector<std::uint8_t>> payloads = payloads_of(part);
  if (!channel || channel->state() != platform::amqp::ChannelState::Connected) {
    channel.reset();
    auto opening = event_connection.get_channel();
    platform::Result<amqp::Channel> opened = co_await std::move(opening);
    if (!opened) co_return std::vector<platform::Status>(payloads.size(), platform::fail(std::move(opened.error())));
    channel.emplace(std::move(*opened));
  }
  auto op = event_connection.publish_on(*channel, "", std::move(payloads));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> publish_part(std::vector<GenericOtelEventPayload> part,
                                          const amqp::AmqpConnection& event_connection,
                                          std::optional<amqp::Channel>& channel) {
  const std::size_t count = part.size();
  auto publication = part_published(std::move(part), event_connection, channel);
  auto logging = logged(count, std::move(publication));
  co_await std::move(logging);
}

// What escaped the loop is logged with each record it had in hand, and the loop goes on: ended,
// it would leave every later record of the cycle unsent and unlogged.
void loop_failed(std::string_view what, const std::vector<GenericOtelEventPayload>& in_hand) {
  platform::log::error(LOG_TARGET, "Telemetry publisher failed: {}", what);
  for (std::size_t i = 0; i < in_hand.size(); ++i) {
    platform::log::error(LOG_TARGET, "Error publishing event: {}", what);
  }
}

// Never throws: it runs beside a batch going out, which a throw would cancel. Without a channel
// the batch opens its own at publication.
boost::asio::awaitable<std::optional<amqp::Channel>> open_channel(amqp::AmqpConnection event_connection) {
  try {
    auto opening = event_connection.get_channel();
    platform::Result<amqp::Channel> channel = co_await std::move(opening);
    if (channel) co_return std::optional<amqp::Channel>(std::move(*channel));
  } catch (...) {}
  co_return std::nullopt;
}

}  // namespace

// One batch at a time, so a busier road gets fuller batches rather than more of them in flight
// (the broker keeps order within a channel only). A quiet road's batch goes out in parts on its
// one channel, so the broker routes a request's early records while it still runs; a busy road's
// goes in one hand-off, as each part wakes the connection's thread. The next batch's channel is
// opened ahead, keeping the channel.open round trip out of a record's delay.
boost::asio::awaitable<void> telemetry_publisher(EventReceiver receiver, amqp::AmqpConnection event_connection) {
  bool busy = false;
  std::chrono::steady_clock::time_point last_sent{};
  std::optional<amqp::Channel> opened;
  {
    auto opening = open_channel(event_connection);
    opened = co_await std::move(opening);
  }
  bool failed = false;
  for (;;) {
    // Records taken and not yet handed to a publication, which logs its own failures.
    std::vector<GenericOtelEventPayload> batch;
    try {
      auto op = receiver.recv_many(TELEMETRY_BATCH_SIZE);
      batch = co_await std::move(op);
      if (batch.empty()) co_return;
      const auto taken = std::chrono::steady_clock::now();
      if (!busy) {
        // Open until the record that ends a trace has gone out and the spacing has passed, the
        // batch is full, or the hold has passed.
        std::optional<amqp::Channel> channel = std::move(opened);
        opened.reset();
        std::size_t count = batch.size();
        bool ended = ends_a_trace(batch);
        {
          auto part = publish_part(std::move(batch), event_connection, channel);
          batch.clear();
          co_await std::move(part);
        }
        const auto spaced = std::max(taken, last_sent + kMinSpacing);
        while (count < TELEMETRY_BATCH_SIZE) {
          if (ended && std::chrono::steady_clock::now() >= spaced) break;
          auto more_op = receiver.recv_many_until(TELEMETRY_BATCH_SIZE - count, ended ? spaced : taken + kQuietHold);
          std::vector<GenericOtelEventPayload> more = co_await std::move(more_op);
          if (more.empty()) break;
          count += more.size();
          ended = ended || ends_a_trace(more);
          auto part = publish_part(std::move(more), event_connection, channel);
          co_await std::move(part);
        }
        busy = count >= kBusyBatch;
        last_sent = std::chrono::steady_clock::now();
        { auto closed = std::move(channel); }
        auto opening = open_channel(event_connection);
        opened = co_await std::move(opening);
        continue;
      }
      {
        auto filling = fill(receiver, batch, taken + kBusyLinger);
        co_await std::move(filling);
      }
      {
        auto spacing = fill(receiver, batch, last_sent + kMinSpacing);
        co_await std::move(spacing);
      }
      busy = batch.size() >= kBusyBatch;
      last_sent = std::chrono::steady_clock::now();
      auto publishing = publish_batch(std::move(batch), event_connection, std::move(opened));
      batch.clear();
      opened.reset();
      auto opening = open_channel(event_connection);
      auto both = std::move(publishing) && std::move(opening);
      opened = co_await std::move(both);
    } catch (const std::exception& e) {
      loop_failed(e.what(), batch);
      failed = true;
    } catch (...) {
      loop_failed("unknown exception", batch);
      failed = true;
    }
    if (failed) {
      // A failure that persists comes round every 100 ms, not in a tight loop of log lines.
      failed = false;
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
      auto pause_op = pause.async_wait(boost::asio::use_awaitable);
      co_await std::move(pause_op);
    }
  }
}

}  // namespace common::poller
