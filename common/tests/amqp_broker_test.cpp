// The broker handle against the real broker.
#include "common/amqp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"
#include "testing/log_capture.hpp"

namespace {

using common::amqp::AmqpConnection;
using common::amqp::Consumer;
using common::amqp::ExchangeType;
using common::amqp::FieldTable;
using platform::Result;
using platform::Status;
using poller_testing::BrokerEnv;
using poller_testing::bytes;
using poller_testing::run_async;
using poller_testing::sleep_for;
using poller_testing::unique_name;
namespace amqp = platform::amqp;

// The handles are gone by a test's end, so their pools and every connection in them too.
class HandleTest : public poller_testing::ConnectionsClosedTest {};

boost::asio::awaitable<Result<AmqpConnection>> handle_for(std::string url, std::string exchange, std::string queue) {
  auto op = AmqpConnection::create(platform::Secret(std::move(url)), std::move(exchange), std::move(queue));
  co_return co_await std::move(op);
}

// The broker's listing rows whose first cell is `name`.
std::vector<std::vector<std::string>> rows_named(const std::string& listing, const std::string& name) {
  std::vector<std::vector<std::string>> out;
  for (auto& row : poller_testing::rows(listing)) {
    if (!row.empty() && row[0] == name) out.push_back(row);
  }
  return out;
}

struct Declared {
  std::vector<std::pair<std::string, std::string>> exchanges;  // name, type
  std::string queue;
  std::string bound_exchange;
};

boost::asio::awaitable<void> declare_all(std::string url, Declared* out) {
  const std::vector<ExchangeType> kinds = {ExchangeType::Direct(), ExchangeType::Fanout(), ExchangeType::Headers(),
                                           ExchangeType::Topic(), ExchangeType::Custom("topic")};
  out->queue = unique_name("handle.decl.q");
  for (const auto& kind : kinds) {
    const std::string name = unique_name("handle.decl." + kind.text());
    AWAIT(handle, handle_for(url, name, out->queue));
    CO_REQUIRE_OK(handle);
    AWAIT(made, handle->create_exchange(kind, FieldTable{}));
    CO_REQUIRE_OK(made);
    // The same declaration again changes nothing and succeeds.
    AWAIT(again, handle->create_exchange(kind, FieldTable{}));
    CO_REQUIRE_OK(again);
    out->exchanges.emplace_back(name, kind.text());
  }
  AWAIT(handle, handle_for(url, out->exchanges.front().first, out->queue));
  CO_REQUIRE_OK(handle);
  AWAIT(queue, handle->create_queue(FieldTable{}));
  CO_REQUIRE_OK(queue);
  AWAIT(bound, handle->bind_queue("101", FieldTable{}));
  CO_REQUIRE_OK(bound);
  out->bound_exchange = out->exchanges.front().first;
}

TEST_F(HandleTest, DeclarationsAreWhatTheBrokerReports) {
  POLLER_REQUIRE_BROKER(env);
  Declared declared;
  run_async(declare_all(env.amqp_url, &declared));
  ASSERT_EQ(declared.exchanges.size(), 5u);

  auto exchanges = poller_testing::rabbitmqctl(env, {"list_exchanges", "name", "type", "durable", "auto_delete"});
  ASSERT_TRUE(exchanges) << exchanges.error().text();
  for (const auto& [name, type] : declared.exchanges) {
    auto rows = rows_named(*exchanges, name);
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(rows[0], (std::vector<std::string>{name, type, "true", "false"}));
  }
  auto queues = poller_testing::rabbitmqctl(env, {"list_queues", "name", "durable", "auto_delete", "exclusive"});
  ASSERT_TRUE(queues) << queues.error().text();
  auto queue_rows = rows_named(*queues, declared.queue);
  ASSERT_EQ(queue_rows.size(), 1u);
  EXPECT_EQ(queue_rows[0], (std::vector<std::string>{declared.queue, "true", "false", "false"}));
  auto bindings = poller_testing::rabbitmqctl(env, {"list_bindings", "source_name", "destination_name", "routing_key"});
  ASSERT_TRUE(bindings) << bindings.error().text();
  auto binding_rows = rows_named(*bindings, declared.bound_exchange);
  ASSERT_EQ(binding_rows.size(), 1u);
  EXPECT_EQ(binding_rows[0], (std::vector<std::string>{declared.bound_exchange, declared.queue, "101"}));
}

struct Refusal {
  const char* name;
  std::string exchange;
  bool queue_declaration;
  std::string prefix;
};

// Refusals carry the broker's reply (or ours, for a name AMQP cannot carry); the channel the
// broker closed is not the connection, so the handle's next operation goes on over the same
// connection.
boost::asio::awaitable<void> refusals(std::string url) {
  const std::string taken = unique_name("handle.taken");
  const std::string transient = unique_name("handle.transient");
  {
    AWAIT(setup, handle_for(url, taken, transient));
    CO_REQUIRE_OK(setup);
    AWAIT(made, setup->create_exchange(ExchangeType::Direct(), FieldTable{}));
    CO_REQUIRE_OK(made);
    // A queue that exists with other flags (not durable).
    AWAIT(ch, setup->get_channel());
    CO_REQUIRE_OK(ch);
    AWAIT(q, ch->queue_declare(transient, amqp::QueueDeclareOptions{.auto_delete = true}, {}));
    CO_REQUIRE_OK(q);
  }
  const std::vector<Refusal> cases = {
      {"another type", taken, false,
       "protocol error: 406 PRECONDITION_FAILED - inequivalent arg 'type' for exchange '" + taken + "'"},
      {"the default exchange", "", false,
       "protocol error: 403 ACCESS_REFUSED - operation not permitted on the default exchange"},
      {"name longer than a short string", std::string(256, 'x'), false, "the exchange name is longer than 255 bytes"},
      {"queue with other flags", taken, true,
       "protocol error: 406 PRECONDITION_FAILED - inequivalent arg 'durable' for queue '" + transient + "'"},
  };
  for (const auto& c : cases) {
    AWAIT(handle, handle_for(url, c.exchange, transient));
    CO_REQUIRE_OK(handle);
    Status refused = platform::ok();
    if (c.queue_declaration) {
      AWAIT(r, handle->create_queue(FieldTable{}));
      refused = std::move(r);
    } else {
      AWAIT(r, handle->create_exchange(ExchangeType::Fanout(), FieldTable{}));
      refused = std::move(r);
    }
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << refused.error().text();
    AWAIT(next, handle->get_channel());
    CO_REQUIRE_OK(next);
    EXPECT_EQ(handle->pool()->status().size, 1u) << c.name;
  }
}

TEST_F(HandleTest, RefusalsCarryTheBrokersReply) {
  POLLER_REQUIRE_BROKER(env);
  run_async(refusals(env.amqp_url));
}

boost::asio::awaitable<Result<std::optional<amqp::Delivery>>> next(const Consumer& consumer) {
  auto op = consumer.next();
  co_return co_await std::move(op);
}

// Published through the handle, consumed through the handle: a direct exchange by routing key,
// a fanout exchange with an empty routing key; bodies empty, small and of many frames; no
// properties unless given.
boost::asio::awaitable<void> round_trip(std::string url) {
  const std::string direct = unique_name("handle.rt.direct");
  const std::string fanout = unique_name("handle.rt.fanout");
  const std::string queue = unique_name("handle.rt.q");
  AWAIT(by_key, handle_for(url, direct, queue));
  CO_REQUIRE_OK(by_key);
  AWAIT(to_all, handle_for(url, fanout, queue));
  CO_REQUIRE_OK(to_all);
  AWAIT(d, by_key->create_exchange(ExchangeType::Direct(), FieldTable{}));
  CO_REQUIRE_OK(d);
  AWAIT(f, to_all->create_exchange(ExchangeType::Fanout(), FieldTable{}));
  CO_REQUIRE_OK(f);
  AWAIT(q, by_key->create_queue(FieldTable{}));
  CO_REQUIRE_OK(q);
  AWAIT(b1, by_key->bind_queue("101", FieldTable{}));
  CO_REQUIRE_OK(b1);
  AWAIT(b2, to_all->bind_queue("", FieldTable{}));
  CO_REQUIRE_OK(b2);

  const std::string large(300000, 'L');  // three frames of frame-max minus 8 bytes, and a tail
  amqp::BasicProperties typed;
  typed.content_type = "application/json";
  AWAIT(p1, by_key->publish_message("101", std::string_view("first"), amqp::BasicProperties{}));
  CO_REQUIRE_OK(p1);
  AWAIT(p2, by_key->publish_message("999", std::string_view("unroutable"), amqp::BasicProperties{}));
  CO_REQUIRE_OK(p2);  // returned by the broker, yet a success for the caller
  AWAIT(p3, to_all->publish_message("", std::string_view(""), amqp::BasicProperties{}));
  CO_REQUIRE_OK(p3);
  AWAIT(p4, by_key->publish_message("101", std::string_view(large), typed));
  CO_REQUIRE_OK(p4);

  AWAIT(consumer, by_key->get_consumer(10));
  CO_REQUIRE_OK(consumer);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {direct, "101", "first"}, {fanout, "", ""}, {direct, "101", large}};
  for (const auto& [exchange, key, body] : expected) {
    AWAIT(item, next(*consumer));
    CO_REQUIRE_OK(item);
    CO_REQUIRE(item->has_value());
    const amqp::Delivery& delivery = **item;
    EXPECT_EQ(delivery.exchange, exchange);
    EXPECT_EQ(delivery.routing_key, key);
    EXPECT_TRUE(std::string(delivery.data.begin(), delivery.data.end()) == body) << delivery.data.size();
    EXPECT_EQ(delivery.properties.content_type, body == large ? typed.content_type : std::nullopt);
    EXPECT_FALSE(delivery.properties.delivery_mode.has_value());
    AWAIT(acked, delivery.acker.ack());
    EXPECT_TRUE(acked);
  }
  // The publications and declarations gave their channels back; the consumer keeps one.
  EXPECT_EQ(by_key->pool()->status().size, 1u);
}

TEST_F(HandleTest, PublishedMessagesArriveThroughTheConsumer) {
  POLLER_REQUIRE_BROKER(env);
  run_async(round_trip(env.amqp_url));
}

boost::asio::awaitable<void> channel_connection(AmqpConnection handle,
                                                std::shared_ptr<std::vector<std::uint64_t>> ids) {
  AWAIT(ch, handle.get_channel());
  if (ch) ids->push_back(ch->connection().id());
}

// A fresh handle asked twice at once opens two connections; afterwards calls take them in turn
// (first in, first out); a copy shares them.
boost::asio::awaitable<void> pooling(std::string url) {
  AWAIT(handle, handle_for(url, "", ""));
  CO_REQUIRE_OK(handle);
  auto first_two = std::make_shared<std::vector<std::uint64_t>>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, channel_connection(*handle, first_two), boost::asio::detached);
  boost::asio::co_spawn(executor, channel_connection(*handle, first_two), boost::asio::detached);
  for (int waited = 0; first_two->size() < 2 && waited < 500; ++waited) {
    auto pause = sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
  CO_REQUIRE(first_two->size() == 2u);
  EXPECT_NE((*first_two)[0], (*first_two)[1]);
  EXPECT_EQ(handle->pool()->status().size, 2u);

  const AmqpConnection copy = *handle;
  std::vector<std::uint64_t> turns;
  for (int i = 0; i < 4; ++i) {
    AWAIT(ch, (i % 2 == 0 ? *handle : copy).get_channel());
    CO_REQUIRE_OK(ch);
    turns.push_back(ch->connection().id());
  }
  EXPECT_EQ(std::set<std::uint64_t>(turns.begin(), turns.end()),
            std::set<std::uint64_t>(first_two->begin(), first_two->end()));
  EXPECT_NE(turns[0], turns[1]);
  EXPECT_EQ(turns[0], turns[2]);
  EXPECT_EQ(turns[1], turns[3]);
}

TEST_F(HandleTest, ConnectionsAreOpenedOnDemandAndTakenInTurn) {
  POLLER_REQUIRE_BROKER(env);
  run_async(pooling(env.amqp_url));
}

// The channels opened so far on the handle's only connection.
boost::asio::awaitable<std::uint64_t> channels_opened(const AmqpConnection& handle) {
  EXPECT_EQ(handle.pool()->status().size, 1u);
  AWAIT(connection, common::amqp::ConnectionPool::take(handle.pool()));
  if (!connection) co_return 0;
  co_return (*connection)->channels_opened();
}

// A batch is one channel with its payloads published in order (routing key, no properties), in
// one go or in parts; payloads nobody takes still succeed and come back logged, one WARN each, in
// order.
boost::asio::awaitable<void> batch(std::string url, const poller_testing::LogCapture* logs) {
  const std::string exchange = unique_name("handle.batch");
  const std::string unbound = unique_name("handle.batch.nobody");
  const std::string queue = unique_name("handle.batch.q");
  AWAIT(declaring, handle_for(url, exchange, queue));
  CO_REQUIRE_OK(declaring);
  AWAIT(made, declaring->create_exchange(ExchangeType::Fanout(), FieldTable{}));
  CO_REQUIRE_OK(made);
  AWAIT(q, declaring->create_queue(FieldTable{}));
  CO_REQUIRE_OK(q);
  AWAIT(bound, declaring->bind_queue("", FieldTable{}));
  CO_REQUIRE_OK(bound);
  AWAIT(nobody, handle_for(url, unbound, ""));
  CO_REQUIRE_OK(nobody);
  AWAIT(made_unbound, nobody->create_exchange(ExchangeType::Fanout(), FieldTable{}));
  CO_REQUIRE_OK(made_unbound);

  AWAIT(publisher, handle_for(url, exchange, ""));
  CO_REQUIRE_OK(publisher);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < 150; ++i) payloads.push_back(bytes("record " + std::to_string(i)));
  AWAIT(statuses, publisher->publish_batch("", payloads));
  CO_REQUIRE(statuses.size() == payloads.size());
  for (const Status& s : statuses) EXPECT_TRUE(s) << s.error().text();
  AWAIT(opened, channels_opened(*publisher));
  EXPECT_EQ(opened, 1u);

  AWAIT(consumer, declaring->get_consumer(200));
  CO_REQUIRE_OK(consumer);
  for (const auto& payload : payloads) {
    AWAIT(item, consumer->next());
    CO_REQUIRE_OK(item);
    CO_REQUIRE(item->has_value());
    EXPECT_EQ(poller_testing::text((*item)->data), poller_testing::text(payload));
    EXPECT_EQ((*item)->exchange, exchange);
    EXPECT_EQ((*item)->routing_key, "");
    EXPECT_EQ((*item)->properties, amqp::BasicProperties{});
  }

  // The same batch in parts: the channel stays open between them, and the parts keep their order.
  {
    AWAIT(kept, publisher->get_channel());
    CO_REQUIRE_OK(kept);
    AWAIT(first, publisher->publish_on(*kept, "", {bytes("part 0"), bytes("part 1"), bytes("part 2")}));
    for (const Status& s : first) EXPECT_TRUE(s) << s.error().text();
    EXPECT_EQ(kept->state(), amqp::ChannelState::Connected);
    AWAIT(second, publisher->publish_on(*kept, "", {bytes("part 3"), bytes("part 4")}));
    CO_REQUIRE(second.size() == 2u);
    for (const Status& s : second) EXPECT_TRUE(s) << s.error().text();
  }
  AWAIT(opened_after_parts, channels_opened(*publisher));
  EXPECT_EQ(opened_after_parts, 2u);
  for (int i = 0; i < 5; ++i) {
    AWAIT(item, consumer->next());
    CO_REQUIRE_OK(item);
    CO_REQUIRE(item->has_value());
    EXPECT_EQ(poller_testing::text((*item)->data), "part " + std::to_string(i));
  }

  AWAIT(returned, nobody->publish_batch("", {bytes("r0"), bytes("r1"), bytes("r2")}));
  for (const Status& s : returned) EXPECT_TRUE(s) << s.error().text();
  const auto returns = [&] { return logs->messages(" WARN platform::amqp: Server returned us a message"); };
  for (int waited = 0; returns().size() < 3 && waited < 500; ++waited) {
    auto pause = sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
  const auto seen = returns();
  CO_REQUIRE(seen.size() == 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].find("data: \"r" + std::to_string(i) + "\""), std::string::npos) << seen[i];
    EXPECT_NE(seen[i].find("reply_code: 312"), std::string::npos) << seen[i];
  }

  AWAIT(ch, declaring->get_channel());
  CO_REQUIRE_OK(ch);
  AWAIT(q_gone, ch->queue_delete(queue));
  EXPECT_TRUE(q_gone);
  for (const std::string& x : {exchange, unbound}) {
    AWAIT(x_ch, declaring->get_channel());
    CO_REQUIRE_OK(x_ch);
    AWAIT(x_gone, x_ch->exchange_delete(x));
    EXPECT_TRUE(x_gone);
  }
}

TEST_F(HandleTest, ABatchIsPublishedInOrderOnOneChannelAndItsReturnsAreLogged) {
  POLLER_REQUIRE_BROKER(env);
  poller_testing::LogCapture logs("warn");
  run_async(batch(env.amqp_url, &logs));
}

// With one channel allowed per connection, a consumer holding it makes the next get_channel
// fail on that connection, which stays in the pool for the calls after.
boost::asio::awaitable<void> channels_exhausted(std::string url) {
  const std::string queue = unique_name("handle.exhausted");
  AWAIT(handle, handle_for(url + "?channel_max=1", "", queue));
  CO_REQUIRE_OK(handle);
  AWAIT(q, handle->create_queue(FieldTable{}));
  CO_REQUIRE_OK(q);
  // The declaration's channel number is free again only once its close-ok is in.
  std::optional<Consumer> consumer;
  for (int waited = 0; !consumer && waited < 100; ++waited) {
    AWAIT(started, handle->get_consumer(1));
    if (started) {
      consumer.emplace(std::move(*started));
    } else {
      auto pause = sleep_for(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
  }
  CO_REQUIRE(consumer.has_value());
  for (int attempt = 0; attempt < 2; ++attempt) {
    AWAIT(ch, handle->get_channel());
    CO_REQUIRE(!ch);
    EXPECT_EQ(ch.error().text(), "the maximum number of channels for this connection has been reached");
    EXPECT_EQ(handle->pool()->status().size, 1u);
  }
}

TEST_F(HandleTest, ChannelExhaustionKeepsTheConnection) {
  POLLER_REQUIRE_BROKER(env);
  run_async(channels_exhausted(env.amqp_url));
}

// The broker closes the connection under a consumer: the stream fails, and the next
// get_channel drops the closed connection from the pool and opens a new one.
boost::asio::awaitable<void> replaced_after_close(std::string url, const BrokerEnv* env) {
  const std::string queue = unique_name("handle.forced");
  AWAIT(handle, handle_for(url, "", queue));
  CO_REQUIRE_OK(handle);
  AWAIT(q, handle->create_queue(FieldTable{}));
  CO_REQUIRE_OK(q);
  AWAIT(consumer, handle->get_consumer(5));
  CO_REQUIRE_OK(consumer);
  const amqp::Connection old = consumer->channel().connection();

  auto listing = poller_testing::rabbitmqctl(*env, {"list_connections", "pid", "peer_port"});
  CO_REQUIRE_OK(listing);
  std::string pid;
  for (const auto& row : poller_testing::rows(*listing)) {
    if (row.size() == 2 && row[1] == std::to_string(old.local_port())) pid = row[0];
  }
  CO_REQUIRE(!pid.empty());
  auto closed = poller_testing::rabbitmqctl(*env, {"close_connection", pid, "test"});
  CO_REQUIRE_OK(closed);

  AWAIT(item, next(*consumer));
  CO_REQUIRE(!item);
  EXPECT_EQ(item.error().text(), "protocol error: 320 CONNECTION_FORCED - test");
  AWAIT(fresh, handle->get_channel());
  CO_REQUIRE_OK(fresh);
  EXPECT_NE(fresh->connection().id(), old.id());
  EXPECT_EQ(handle->pool()->status().size, 1u);
}

TEST_F(HandleTest, ABrokerClosedConnectionIsReplacedAtTheNextTake) {
  POLLER_REQUIRE_BROKER(env);
  run_async(replaced_after_close(env.amqp_url, &env));
}

// Republication that must not be lost: persistent, and a success only on the broker's ack.
boost::asio::awaitable<void> confirmed(std::string url) {
  const std::string exchange = unique_name("handle.confirm");
  const std::string queue = unique_name("handle.confirm.q");
  AWAIT(handle, handle_for(url, exchange, queue));
  CO_REQUIRE_OK(handle);
  AWAIT(e, handle->create_exchange(ExchangeType::Direct(), FieldTable{}));
  CO_REQUIRE_OK(e);
  AWAIT(q, handle->create_queue(FieldTable{}));
  CO_REQUIRE_OK(q);
  AWAIT(b, handle->bind_queue("101", FieldTable{}));
  CO_REQUIRE_OK(b);
  AWAIT(missing, handle_for(url, exchange + ".missing", queue));
  CO_REQUIRE_OK(missing);

  AWAIT(to_missing, missing->publish_message_confirmed("101", bytes("lost")));
  CO_REQUIRE(!to_missing);
  EXPECT_EQ(to_missing.error().text().rfind("protocol error: 404 NOT_FOUND - no exchange", 0), 0u)
      << to_missing.error().text();
  AWAIT(unroutable, handle->publish_message_confirmed("202", bytes("nobody")));
  CO_REQUIRE(!unroutable);
  EXPECT_EQ(unroutable.error().text(), "publication not confirmed: the broker returned it: 312 NO_ROUTE");
  AWAIT(routed, handle->publish_message_confirmed("101", bytes("kept")));
  CO_REQUIRE_OK(routed);

  AWAIT(consumer, handle->get_consumer(1));
  CO_REQUIRE_OK(consumer);
  AWAIT(item, next(*consumer));
  CO_REQUIRE_OK(item);
  CO_REQUIRE(item->has_value());
  EXPECT_EQ(std::string((*item)->data.begin(), (*item)->data.end()), "kept");
  EXPECT_EQ((*item)->properties.delivery_mode, std::optional<std::uint8_t>(2));
  AWAIT(acked, (*item)->acker.ack());
  EXPECT_TRUE(acked);
}

TEST_F(HandleTest, ConfirmedPublicationSucceedsOnlyWhenTheBrokerTakesIt) {
  POLLER_REQUIRE_BROKER(env);
  run_async(confirmed(env.amqp_url));
}

boost::asio::awaitable<void> unreachable(std::string url) {
  AWAIT(handle, handle_for(url, "", ""));
  CO_REQUIRE_OK(handle);
  for (int attempt = 0; attempt < 2; ++attempt) {
    AWAIT(ch, handle->get_channel());
    CO_REQUIRE(!ch);
    EXPECT_EQ(ch.error().text(),
              "Error occurred while creating a new object: IO error: Connection refused (os error 111)");
    EXPECT_EQ(ch.error().detailed().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(handle->pool()->status().size, 0u);
  }
}

TEST_F(HandleTest, AnUnreachableBrokerFailsEachTakeAfresh) {
  run_async(unreachable("amqp://guest:s3cr3t@127.0.0.1:1/%2f"));
}

}  // namespace
