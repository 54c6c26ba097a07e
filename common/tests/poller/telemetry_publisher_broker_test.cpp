// The telemetry publisher against the real broker.
#include <gtest/gtest.h>

#include "poller_support.hpp"
#include "testing/amqp.hpp"
#include "poller/road.hpp"

namespace {

using namespace poller_test;
namespace ces = common::shared_structs::checkpoint_event_struct;

struct Seen {
  std::vector<std::string> span_ids;
  std::uint64_t channels = 0;
};

// A fanout exchange and a queue bound to it, through a handle of their own.
boost::asio::awaitable<std::optional<AmqpConnection>> declare_bound(std::string url, std::string exchange,
                                                                    std::string queue) {
  AWAIT(declaring, AmqpConnection::create(platform::Secret(url), exchange, queue));
  if (!declaring) co_return std::nullopt;
  AWAIT(made, declaring->create_exchange(common::amqp::ExchangeType::Fanout(), common::amqp::FieldTable{}));
  AWAIT(q, declaring->create_queue(common::amqp::FieldTable{}));
  AWAIT(bound, declaring->bind_queue("", common::amqp::FieldTable{}));
  EXPECT_TRUE(made && q && bound);
  if (!made || !q || !bound) co_return std::nullopt;
  co_return std::move(*declaring);
}

boost::asio::awaitable<void> remove(const AmqpConnection& declaring, std::string queue, std::string exchange) {
  AWAIT(ch, declaring.get_channel());
  CO_REQUIRE_OK(ch);
  AWAIT(deleted, ch->queue_delete(queue));
  EXPECT_TRUE(deleted);
  AWAIT(x_ch, declaring.get_channel());
  CO_REQUIRE_OK(x_ch);
  AWAIT(x_deleted, x_ch->exchange_delete(exchange));
  EXPECT_TRUE(x_deleted);
}

// 250 waiting records through a fresh handle, then what reached a queue bound to the exchange.
boost::asio::awaitable<void> publish_and_read(std::string url, Seen* seen) {
  const std::string exchange = poller_testing::unique_name("telemetry.batches");
  const std::string queue = poller_testing::unique_name("telemetry.batches.q");
  AWAIT(declaring, declare_bound(url, exchange, queue));
  CO_REQUIRE(declaring.has_value());

  AWAIT(events, AmqpConnection::create(platform::Secret(url), exchange, queue));
  CO_REQUIRE_OK(events);
  auto [sender, receiver] = platform::async::unbounded_channel<ces::GenericOtelEventPayload>();
  for (int i = 0; i < 250; ++i) {
    ces::GenericOtelEventPayload record;
    record.span_id = std::to_string(i);
    EXPECT_TRUE(sender.send(std::move(record)));
  }
  { auto gone = std::move(sender); }
  auto publishing = common::poller::telemetry_publisher(std::move(receiver), *events);
  co_await std::move(publishing);
  AWAIT(connection, common::amqp::ConnectionPool::take(events->pool()));
  CO_REQUIRE_OK(connection);
  seen->channels = (*connection)->channels_opened();

  AWAIT(consumer, declaring->get_consumer(300));
  CO_REQUIRE_OK(consumer);
  for (int i = 0; i < 250; ++i) {
    AWAIT(item, consumer->next());
    CO_REQUIRE_OK(item);
    CO_REQUIRE(item->has_value());
    seen->span_ids.push_back(Json::parse(poller_testing::text((*item)->data))["span_id"].get<std::string>());
  }
  auto removing = remove(*declaring, queue, exchange);
  co_await std::move(removing);
}

// 250 waiting records are three batches (100, 100, 50), each on a channel of its own, whose
// records reach the queue in the order they were sent. (The broker orders a channel's messages
// only, so the batches may interleave.)
TEST(TelemetryPublisherBroker, EachBatchIsOneChannelWithItsRecordsInOrder) {
  POLLER_REQUIRE_BROKER(env);
  LogCapture log;
  Seen seen;
  poller_testing::run_async(publish_and_read(env.amqp_url, &seen), 2);
  // One channel per batch, and the one opened ahead for a batch that never came.
  EXPECT_EQ(seen.channels, 4u);
  ASSERT_EQ(seen.span_ids.size(), 250u);
  std::vector<std::vector<int>> batches(3);
  for (const std::string& id : seen.span_ids) batches[std::stoi(id) / 100].push_back(std::stoi(id));
  for (std::size_t b = 0; b < batches.size(); ++b) {
    std::vector<int> sent(b == 2 ? 50 : 100);
    for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<int>(b * 100 + k);
    EXPECT_EQ(batches[b], sent) << "batch " << b;
  }
  EXPECT_TRUE(log.with("Error publishing event").empty()) << log.all();
}

// A quiet road holds a batch for the record that ends its trace, but never strands one: a lone
// record of a trace still in progress goes out while its senders live on, and the terminating
// record goes out with whatever waited beside it.
boost::asio::awaitable<void> quiet_road(std::string url, std::vector<std::string>* seen) {
  const std::string exchange = poller_testing::unique_name("telemetry.quiet");
  const std::string queue = poller_testing::unique_name("telemetry.quiet.q");
  AWAIT(declaring, declare_bound(url, exchange, queue));
  CO_REQUIRE(declaring.has_value());
  AWAIT(consumer, declaring->get_consumer(10));
  CO_REQUIRE_OK(consumer);

  AWAIT(events, AmqpConnection::create(platform::Secret(url), exchange, queue));
  CO_REQUIRE_OK(events);
  auto ends = platform::async::unbounded_channel<ces::GenericOtelEventPayload>();
  auto sender = std::move(ends.first);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        common::poller::telemetry_publisher(std::move(ends.second), *events), boost::asio::detached);
  const auto send = [&sender](std::string id, bool terminating) {
    ces::GenericOtelEventPayload record;
    record.span_id = std::move(id);
    record.is_trace_terminating = terminating;
    EXPECT_TRUE(sender.send(std::move(record)));
  };
  const auto next_id = [&]() -> boost::asio::awaitable<std::string> {
    AWAIT(item, consumer->next());
    if (!item || !item->has_value()) co_return std::string("<none>");
    co_return Json::parse(poller_testing::text((*item)->data))["span_id"].get<std::string>();
  };

  send("lone", false);
  auto lone = next_id();
  seen->push_back(co_await std::move(lone));
  send("child", false);
  send("root", true);
  auto child = next_id();
  seen->push_back(co_await std::move(child));
  auto root = next_id();
  seen->push_back(co_await std::move(root));
  { auto gone = std::move(sender); }

  auto removing = remove(*declaring, queue, exchange);
  co_await std::move(removing);
}

TEST(TelemetryPublisherBroker, AQuietRoadHoldsNoRecordBeyondItsTrace) {
  POLLER_REQUIRE_BROKER(env);
  LogCapture log;
  std::vector<std::string> seen;
  poller_testing::run_async(quiet_road(env.amqp_url, &seen), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"lone", "child", "root"}));
  EXPECT_TRUE(log.with("Error publishing event").empty()) << log.all();
}

}  // namespace
