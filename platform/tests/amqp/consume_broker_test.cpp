// The consumer stream and publishing against the real broker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Result;
using platform::Status;
using poller_testing::bytes;
using poller_testing::connect;
using poller_testing::consume;
using poller_testing::next;
using poller_testing::publish;
using poller_testing::queue_scene;
using poller_testing::ready_messages;
using poller_testing::run_async;
using poller_testing::sleep_for;
using poller_testing::text;

class ConsumeTest : public poller_testing::ConnectionsClosedTest {};

// Reads one item into a shared slot, so a test can spawn it detached and poll the slot. An empty
// optional means the read has not finished; a filled one holds an error, the end of the stream, or
// a delivery. The consumer is passed by raw pointer, so it must outlive the task's read.
awaitable<void> read_into(const Consumer* consumer,
                          std::shared_ptr<std::optional<Result<std::optional<Delivery>>>> out) {
  AWAIT(item, next(*consumer));
  out->emplace(std::move(item));
}

// Acks one delivery as a detached task and counts the outcome in shared atomics, since several of
// these tasks run at once on different threads. round_trip adds both counters to tell when every
// ack has finished.
awaitable<void> ack_detached(Acker acker, std::shared_ptr<std::atomic<int>> acked,
                             std::shared_ptr<std::atomic<int>> failed) {
  auto op = acker.ack();
  Status s = co_await std::move(op);
  (s ? *acked : *failed) += 1;
}

// Ten thousand messages, prefetch 10, each acknowledged by a task of its own on one of four
// threads: every message arrives exactly once and all acks reach the broker (nothing is left
// to come back once the consumer's channel closes).
awaitable<void> round_trip(std::string url) {
  constexpr int kMessages = 10000;
  // The broker keeps at most ten unacked deliveries out, so the reading loop only gets further
  // messages as the detached acks land.
  constexpr int kPrefetch = 10;
  std::vector<std::string> bodies;
  // Each body is its own index in decimal, so a delivery parses back to its number and duplicates
  // or gaps show up in `seen`.
  for (int i = 0; i < kMessages; ++i) bodies.push_back(std::to_string(i));
  AWAIT(scene, queue_scene(url, "amqp.roundtrip", std::move(bodies)));
  CO_REQUIRE_OK(scene);
  // queue_scene yields a connection, a channel used to publish and administer, and the queue name.
  // The same binding is used by the other tests here.
  auto& [conn, publisher, queue] = *scene;

  AWAIT(consumer, consume(conn, queue, kPrefetch));
  CO_REQUIRE_OK(consumer);
  auto acked = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  std::set<int> seen;
  // Ack tasks are spawned on this coroutine's executor, which run_async drives with four threads,
  // so they may run alongside the reading loop.
  auto executor = co_await boost::asio::this_coro::executor;
  // The loop counts distinct indices, not reads: a duplicate fails the EXPECT without counting,
  // and the loop then waits for one more delivery.
  while (static_cast<int>(seen.size()) < kMessages) {
    AWAIT(item, next(*consumer));
    CO_REQUIRE_OK(item);
    CO_REQUIRE(item->has_value());
    const int index = std::stoi(text((*item)->data));
    EXPECT_TRUE(seen.insert(index).second) << "duplicate " << index;
    // Detached, so the next read starts while earlier acks are still in flight; the acker is
    // passed to the task by value.
    boost::asio::co_spawn(executor, ack_detached((*item)->acker, acked, failed), boost::asio::detached);
  }
  // Polls for up to 1000 × 10 ms = 10 s. A task that never reports leaves the sum short, and the
  // EXPECTs below show by how much.
  for (int waited = 0; acked->load() + failed->load() < kMessages && waited < 1000; ++waited) {
    auto pause = sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
  EXPECT_EQ(acked->load(), kMessages);
  EXPECT_EQ(failed->load(), 0);
  // The set holds 10000 distinct ints from 0 to 9999, so every index was seen exactly once.
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), kMessages - 1);

  { Consumer gone = std::move(*consumer); }
  // The consumer was destroyed just above, so any unacked delivery would be back in the queue. A
  // count of zero shows every ack reached the broker first.
  AWAIT(left, ready_messages(publisher, queue));
  CO_REQUIRE_OK(left);
  EXPECT_EQ(*left, 0u);
  auto deleting = publisher.queue_delete(queue);
  auto deleting_result = co_await std::move(deleting);
  EXPECT_TRUE(deleting_result);
}

TEST_F(ConsumeTest, TenThousandMessagesArriveOnceWithAcksFromSeveralTasks) {
  POLLER_REQUIRE_BROKER(env);
  run_async(round_trip(env.amqp_url), 4);
}

// With frame_max 4096 a body of 3 * 4088 + 17 bytes travels in four body frames; an empty body
// in none. Both arrive whole, with their properties.
awaitable<void> frames_and_properties(std::string url) {
  // frame_max is negotiated through the URL, and the next check confirms the broker accepted 4096.
  AWAIT(scene, queue_scene(url + "?frame_max=4096", "amqp.frames"));
  CO_REQUIRE_OK(scene);
  auto& [conn, ch, queue] = *scene;
  EXPECT_EQ(conn.frame_max(), 4096u);

  // 4096 − 8 = 4088 bytes per body frame: 3 × 4088 + 17 = 12281 bytes, three full frames and a
  // fourth of 17 bytes.
  std::vector<std::uint8_t> large(3 * (4096 - 8) + 17);
  // The byte value depends on position (i * 7 plus a step every 251 bytes), so a frame reassembled
  // at the wrong offset fails the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // Sets every property field used here, so the equality check on the delivery's properties tests
  // their encoding round trip.
  BasicProperties rich;
  rich.content_type = "application/json";
  rich.delivery_mode = kPersistent;
  rich.priority = 3;
  rich.correlation_id = "c-1";
  rich.message_id = "m-1";
  rich.timestamp = 1700000000;
  rich.app_id = "tests";
  FieldTable nested;
  nested.insert("inner", std::int32_t{-5});
  FieldTable headers;
  // insert returns the table, so calls chain. It adds integers of each width, both float sizes, a
  // non-ASCII UTF-8 string, a decimal, a timestamp, raw bytes, an array holding an empty
  // FieldValue, and a nested table.
  headers.insert("flag", true)
      .insert("i8", std::int8_t{-8})
      .insert("i16", std::int16_t{-1600})
      .insert("i32", std::int32_t{-320000})
      .insert("i64", std::int64_t{-6400000000})
      .insert("f32", 1.5f)
      .insert("f64", 2.25)
      .insert("text", "caf\xc3\xa9")
      .insert("decimal", Decimal{2, 12345})
      .insert("when", Timestamp{1700000001})
      .insert("raw", ByteArray{{0, 1, 255}})
      .insert("list", FieldArray{std::int32_t{1}, "two", FieldValue{}})
      .insert("table", nested);
  rich.headers = headers;

  AWAIT(sent_large, publish(ch, queue, large, rich));
  CO_REQUIRE_OK(sent_large);
  // Published without properties, so the second delivery must arrive with an empty property set.
  AWAIT(sent_empty, publish(ch, queue, {}));
  CO_REQUIRE_OK(sent_empty);

  // The consumer starts after both publishes, so both messages are already queued and arrive in
  // publish order.
  AWAIT(consumer, consume(conn, queue, 10));
  CO_REQUIRE_OK(consumer);
  AWAIT(first, next(*consumer));
  CO_REQUIRE_OK(first);
  CO_REQUIRE(first->has_value());
  EXPECT_TRUE((*first)->data == large) << "body of " << (*first)->data.size() << " bytes";
  EXPECT_EQ((*first)->properties, rich);
  // Publishing to the default exchange "" with the queue name as routing key, the delivery reports
  // both back.
  EXPECT_EQ((*first)->routing_key, queue);
  EXPECT_EQ((*first)->exchange, "");
  AWAIT(second, next(*consumer));
  CO_REQUIRE_OK(second);
  CO_REQUIRE(second->has_value());
  EXPECT_TRUE((*second)->data.empty());
  EXPECT_TRUE((*second)->properties.empty()) << debug_form((*second)->properties);
  // Acks through pointers into the results, so no Delivery is copied.
  for (auto* d : {&**first, &**second}) {
    auto acking = d->acker.ack();
    auto acking_result = co_await std::move(acking);
    EXPECT_TRUE(acking_result);
  }
  auto deleting = ch.queue_delete(queue);
  auto deleting_result = co_await std::move(deleting);
  EXPECT_TRUE(deleting_result);
}

TEST_F(ConsumeTest, BodiesOfSeveralFramesAndEmptyBodiesArriveWhole) {
  POLLER_REQUIRE_BROKER(env);
  run_async(frames_and_properties(env.amqp_url));
}

// The prefetch holds back the sixth message until one of five is acknowledged; deliveries never
// acknowledged go back to the queue when their consumer is dropped; an acknowledgement through
// a handle of the closed channel fails.
awaitable<void> unacked_come_back(std::string url) {
  AWAIT(scene, queue_scene(url, "amqp.unacked", {"0", "1", "2", "3", "4", "5"}));
  CO_REQUIRE_OK(scene);
  auto& [conn, ch, queue] = *scene;
  std::optional<Acker> stale;
  {
    // With prefetch 5 the broker holds the sixth message until one of the five is acked.
    AWAIT(consumer, consume(conn, queue, 5));
    CO_REQUIRE_OK(consumer);
    // The ackers are kept, not used, so the five deliveries stay unacknowledged.
    std::vector<Acker> held;
    for (int i = 0; i < 5; ++i) {
      AWAIT(item, next(*consumer));
      CO_REQUIRE_OK(item);
      CO_REQUIRE(item->has_value());
      EXPECT_FALSE((*item)->redelivered);
      EXPECT_EQ(text((*item)->data), std::to_string(i));
      held.push_back((*item)->acker);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto sixth = std::make_shared<std::optional<Result<std::optional<Delivery>>>>();
    // Spawned detached so the test can ack while this read waits; `sixth` stays empty as long as
    // the read is blocked.
    boost::asio::co_spawn(executor, read_into(&*consumer, sixth), boost::asio::detached);
    // 200 ms gives the broker time to push a sixth message if prefetch were not enforced.
    auto settling = sleep_for(std::chrono::milliseconds(200));
    co_await std::move(settling);
    EXPECT_FALSE(sixth->has_value()) << "a sixth delivery beyond prefetch 5";
    // Acking "0" frees one place in the prefetch window, which lets "5" through.
    auto acking = held.front().ack();
    Status acked = co_await std::move(acking);
    CO_REQUIRE_OK(acked);
    // Waits up to 500 × 10 ms = 5 s for the pending read to complete.
    for (int waited = 0; !sixth->has_value() && waited < 500; ++waited) {
      auto pause = sleep_for(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
    CO_REQUIRE(sixth->has_value());
    CO_REQUIRE_OK(**sixth);
    CO_REQUIRE((**sixth)->has_value());
    EXPECT_EQ(text((***sixth)->data), "5");
    // Keeps the acker of "4" past the consumer's scope; while the consumer lives, its channel is
    // open.
    stale = held.back();
    EXPECT_TRUE(stale->channel_open());
  }
  // Leaving the block destroyed the first consumer with "1" to "5" unacked, so those five come
  // back flagged redelivered; "0" was acked and does not.
  AWAIT(again, consume(conn, queue, 5));
  CO_REQUIRE_OK(again);
  std::set<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    AWAIT(item, next(*again));
    CO_REQUIRE_OK(item);
    CO_REQUIRE(item->has_value());
    EXPECT_TRUE((*item)->redelivered);
    bodies.insert(text((*item)->data));
    auto acking = (*item)->acker.ack();
    auto acking_result = co_await std::move(acking);
    EXPECT_TRUE(acking_result);
  }
  // A set, because the test does not depend on the order of redelivery.
  EXPECT_EQ(bodies, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(stale->channel_open());
  auto stale_ack = stale->ack();
  Status late = co_await std::move(stale_ack);
  CO_REQUIRE(!late);
  // Only the prefix is checked; the state named after it is not fixed by this test.
  EXPECT_EQ(late.error().text().rfind("invalid channel state: ", 0), 0u) << late.error().text();
  auto deleting = ch.queue_delete(queue);
  auto deleting_result = co_await std::move(deleting);
  EXPECT_TRUE(deleting_result);
}

TEST_F(ConsumeTest, UnackedDeliveriesComeBackWhenTheConsumerGoes) {
  POLLER_REQUIRE_BROKER(env);
  run_async(unacked_come_back(env.amqp_url));
}

// A nacked delivery goes back into its queue and comes to the same consumer again, redelivered.
awaitable<void> nacked_comes_back(std::string url) {
  AWAIT(scene, queue_scene(url, "amqp.nacked", {"again"}));
  CO_REQUIRE_OK(scene);
  auto& [conn, ch, queue] = *scene;
  // Prefetch 1, so the nacked message is the only one in flight when it comes back.
  AWAIT(consumer, consume(conn, queue, 1));
  CO_REQUIRE_OK(consumer);
  AWAIT(first, next(*consumer));
  CO_REQUIRE_OK(first);
  CO_REQUIRE(first->has_value());
  EXPECT_FALSE((*first)->redelivered);
  // The test expects this nack to requeue, sending the same body back to this consumer.
  auto nacking = (*first)->acker.nack();
  Status nacked = co_await std::move(nacking);
  CO_REQUIRE_OK(nacked);
  AWAIT(second, next(*consumer));
  CO_REQUIRE_OK(second);
  CO_REQUIRE(second->has_value());
  EXPECT_TRUE((*second)->redelivered);
  EXPECT_EQ(text((*second)->data), "again");
  auto acking = (*second)->acker.ack();
  Status acked = co_await std::move(acking);
  CO_REQUIRE_OK(acked);
  // Zero ready messages after the ack shows the nack did not leave a second copy behind.
  AWAIT(left, ready_messages(ch, queue));
  CO_REQUIRE_OK(left);
  EXPECT_EQ(*left, 0u);
  { Consumer gone = std::move(*consumer); }
  auto deleting = ch.queue_delete(queue);
  auto deleting_result = co_await std::move(deleting);
  EXPECT_TRUE(deleting_result);
}

TEST_F(ConsumeTest, ANackedDeliveryComesBackRedelivered) {
  POLLER_REQUIRE_BROKER(env);
  run_async(nacked_comes_back(env.amqp_url));
}

// The broker cancels a consumer whose queue is deleted; the stream then ends without an error.
awaitable<void> deleted_queue_ends_stream(std::string url) {
  AWAIT(scene, queue_scene(url, "amqp.deleted", {"only"}));
  CO_REQUIRE_OK(scene);
  auto& [conn, ch, queue] = *scene;
  AWAIT(consumer, consume(conn, queue, 1));
  CO_REQUIRE_OK(consumer);
  AWAIT(first, next(*consumer));
  CO_REQUIRE_OK(first);
  CO_REQUIRE(first->has_value());
  // The queue is deleted while its consumer is active; the broker then cancels the consumer.
  auto deleting = ch.queue_delete(queue);
  auto deleted = co_await std::move(deleting);
  CO_REQUIRE_OK(deleted);
  // The end of the stream is an empty optional inside a successful result, not an error.
  AWAIT(end, next(*consumer));
  CO_REQUIRE_OK(end);
  EXPECT_FALSE(end->has_value());
  // Reads after the end keep returning the end rather than failing or blocking.
  AWAIT(after, next(*consumer));
  CO_REQUIRE_OK(after);
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(conn.state(), ConnectionState::Connected);
}

TEST_F(ConsumeTest, DeletingTheConsumedQueueEndsTheStream) {
  POLLER_REQUIRE_BROKER(env);
  run_async(deleted_queue_ends_stream(env.amqp_url));
}

// The broker closes the consumer's channel (here for acknowledging a delivery twice): the
// stream yields the broker's reply as an error, then ends.
awaitable<void> channel_closed_under_consumer(std::string url) {
  AWAIT(scene, queue_scene(url, "amqp.doubleack", {"once"}));
  CO_REQUIRE_OK(scene);
  auto& [conn, ch, queue] = *scene;
  AWAIT(consumer, consume(conn, queue, 1));
  CO_REQUIRE_OK(consumer);
  AWAIT(item, next(*consumer));
  CO_REQUIRE_OK(item);
  CO_REQUIRE(item->has_value());
  AWAIT(first, (*item)->acker.ack());
  CO_REQUIRE_OK(first);
  // Both acks carry the same delivery tag; the client sends the second without complaint, and the
  // broker's refusal surfaces on the stream instead.
  AWAIT(second, (*item)->acker.ack());  // written fine; the broker objects afterwards
  CO_REQUIRE_OK(second);
  AWAIT(failed, next(*consumer));
  CO_REQUIRE(!failed);
  // Tag 1 because this is the first delivery on the consumer's channel.
  EXPECT_EQ(failed.error().text().rfind("protocol error: 406 PRECONDITION_FAILED - unknown delivery tag 1", 0), 0u)
      << failed.error().text();
  // After the error, the stream reports its end.
  AWAIT(ended, next(*consumer));
  CO_REQUIRE_OK(ended);
  EXPECT_FALSE(ended->has_value());
  EXPECT_EQ(consumer->channel().state(), ChannelState::Error);
  EXPECT_EQ(conn.state(), ConnectionState::Connected);
  AWAIT(deleting, ch.queue_delete(queue));
  EXPECT_TRUE(deleting);
}

TEST_F(ConsumeTest, ABrokerChannelCloseFailsTheStream) {
  POLLER_REQUIRE_BROKER(env);
  run_async(channel_closed_under_consumer(env.amqp_url));
}

// How a consumer's channel dies under it while deliveries wait in its buffer.
enum class Failure { ConnectionClosedByBroker, ChannelClosedByBroker };

// The connection's process id as the broker's tools name it, found by our local port.
std::string connection_pid(const poller_testing::BrokerEnv& env, const Connection& conn) {
  // The broker sees our local port as the peer port, so that column identifies this connection. An
  // empty string means the listing failed or no row matched.
  auto listing = poller_testing::rabbitmqctl(env, {"list_connections", "pid", "peer_port"});
  if (!listing) return {};
  for (const auto& row : poller_testing::rows(*listing)) {
    if (row.size() >= 2 && row[1] == std::to_string(conn.local_port())) return row[0];
  }
  return {};
}

// Prefetch 8 and 6 messages, all pushed to the consumer before one of them is read: once the
// channel has failed, the next read yields the error; none of the 5 buffered deliveries is
// handed out, and the broker gets all of them back.
awaitable<void> failure_drops_buffered(std::string url, const poller_testing::BrokerEnv* env, Failure failure) {
  AWAIT(scene, queue_scene(url, "amqp.buffered", {"0", "1", "2", "3", "4", "5"}));
  CO_REQUIRE_OK(scene);
  auto& [admin_conn, admin, queue] = *scene;
  {
    // A separate connection for the consumer, so forcing it closed leaves the admin channel able
    // to count messages afterwards.
    AWAIT(conn, connect(url));
    CO_REQUIRE_OK(conn);
    // Prefetch 8 exceeds the six messages, so the broker may push them all at once.
    AWAIT(consumer, consume(*conn, queue, 8));
    CO_REQUIRE_OK(consumer);
    AWAIT(first, next(*consumer));
    CO_REQUIRE_OK(first);
    CO_REQUIRE(first->has_value());
    // Wait until the broker has pushed all six (one in hand, five buffered).
    bool all_out = false;
    // Polls rabbitmqctl up to 100 × 50 ms = 5 s until the queue's unacknowledged count, compared
    // as text, reads "6".
    for (int waited = 0; !all_out && waited < 100; ++waited) {
      auto listing = poller_testing::rabbitmqctl(*env, {"list_queues", "name", "messages_unacknowledged"});
      CO_REQUIRE_OK(listing);
      for (const auto& row : poller_testing::rows(*listing)) {
        if (row.size() >= 2 && row[0] == queue && row[1] == "6") all_out = true;
      }
      if (!all_out) {
        auto pause = sleep_for(std::chrono::milliseconds(50));
        co_await std::move(pause);
      }
    }
    CO_REQUIRE(all_out);
    // The broker counts messages once sent; these 100 ms let the frames reach the client's buffer.
    auto settling = sleep_for(std::chrono::milliseconds(100));
    co_await std::move(settling);

    EXPECT_TRUE((*first)->acker.channel_open());
    if (failure == Failure::ConnectionClosedByBroker) {
      const std::string pid = connection_pid(*env, *conn);
      CO_REQUIRE(!pid.empty());
      // The reason given here reappears in the expected 320 CONNECTION_FORCED text.
      auto closed = poller_testing::rabbitmqctl(*env, {"close_connection", pid, "closed by the test"});
      CO_REQUIRE_OK(closed);
    } else {
      AWAIT(acked, (*first)->acker.ack());
      CO_REQUIRE_OK(acked);
      AWAIT(again, (*first)->acker.ack());  // the broker closes the channel for it
      CO_REQUIRE_OK(again);
    }
    // Waits up to 5 s for the channel to leave Connected, so the next read runs after the failure.
    for (int waited = 0; consumer->channel().state() == ChannelState::Connected && waited < 500; ++waited) {
      auto pause = sleep_for(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
    CO_REQUIRE(consumer->channel().state() != ChannelState::Connected);
    EXPECT_FALSE((*first)->acker.channel_open());

    AWAIT(failed, next(*consumer));
    // Any success means a buffered delivery or the end came before the error, which the test
    // forbids.
    if (failed) {
      ADD_FAILURE() << "handed out after the failure: " << (failed->has_value() ? text((*failed)->data) : "the end");
      co_return;
    }
    const std::string expected = failure == Failure::ConnectionClosedByBroker
                                     ? "protocol error: 320 CONNECTION_FORCED - closed by the test"
                                     : "protocol error: 406 PRECONDITION_FAILED - unknown delivery tag 1";
    EXPECT_EQ(failed.error().text().rfind(expected, 0), 0u) << failed.error().text();
    AWAIT(ended, next(*consumer));
    CO_REQUIRE_OK(ended);
    EXPECT_FALSE(ended->has_value());
  }
  // After a forced connection close all six return, the one in hand too; in the channel case "0"
  // was acked once before the double ack, so five return.
  const std::uint32_t back = failure == Failure::ConnectionClosedByBroker ? 6 : 5;
  std::uint32_t ready = 0;
  // Polls up to 200 × 10 ms = 2 s, because requeued messages appear on the admin channel only
  // after a delay.
  for (int waited = 0; ready != back && waited < 200; ++waited) {
    AWAIT(count, ready_messages(admin, queue));
    CO_REQUIRE_OK(count);
    ready = *count;
    if (ready != back) {
      auto pause = sleep_for(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
  }
  EXPECT_EQ(ready, back);
  AWAIT(deleting, admin.queue_delete(queue));
  EXPECT_TRUE(deleting);
}

TEST_F(ConsumeTest, AFailedConsumerYieldsItsErrorBeforeWhatItBuffered) {
  POLLER_REQUIRE_BROKER(env);
  for (Failure failure : {Failure::ConnectionClosedByBroker, Failure::ChannelClosedByBroker}) {
    SCOPED_TRACE(failure == Failure::ConnectionClosedByBroker ? "connection closed" : "channel closed");
    // Each failure mode runs through its own run_async call with a fresh scene.
    run_async(failure_drops_buffered(env.amqp_url, &env, failure));
  }
}

// Only one task may wait on a consumer at a time.
awaitable<void> second_reader(std::string url) {
  // No messages are published yet, so the first reader blocks on an empty queue.
  AWAIT(scene, queue_scene(url, "amqp.readers"));
  CO_REQUIRE_OK(scene);
  auto& [conn, ch, queue] = *scene;
  AWAIT(consumer, consume(conn, queue, 1));
  CO_REQUIRE_OK(consumer);
  auto executor = co_await boost::asio::this_coro::executor;
  auto first = std::make_shared<std::optional<Result<std::optional<Delivery>>>>();
  boost::asio::co_spawn(executor, read_into(&*consumer, first), boost::asio::detached);
  // 20 ms for the spawned reader to start waiting before the second read is tried.
  auto settling = sleep_for(std::chrono::milliseconds(20));
  co_await std::move(settling);
  // The second read fails at once instead of queueing behind the first.
  AWAIT(second, next(*consumer));
  CO_REQUIRE(!second);
  EXPECT_EQ(second.error().text(), "another task is already reading this consumer");
  // The first reader still gets the next delivery.
  AWAIT(published, publish(ch, queue, bytes("x")));
  CO_REQUIRE_OK(published);
  for (int waited = 0; !first->has_value() && waited < 500; ++waited) {
    auto pause = sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
  CO_REQUIRE(first->has_value());
  CO_REQUIRE_OK(**first);
  EXPECT_TRUE((**first)->has_value());
  auto deleting = ch.queue_delete(queue);
  auto deleting_result = co_await std::move(deleting);
  EXPECT_TRUE(deleting_result);
}

TEST_F(ConsumeTest, OneReaderAtATime) {
  POLLER_REQUIRE_BROKER(env);
  run_async(second_reader(env.amqp_url));
}

// A reader whose context shuts down while it waits takes no delivery with it, whether the
// delivery came before the shutdown (its hand-off then never runs) or after: the next reader
// gets it.
TEST_F(ConsumeTest, ADeliveryForAReaderWhoseContextIsGoneIsReadByTheNext) {
  POLLER_REQUIRE_BROKER(env);
  for (const bool before_shutdown : {false, true}) {
    SCOPED_TRACE(before_shutdown ? "delivered before the shutdown" : "delivered after the shutdown");
    auto scene = run_async(queue_scene(env.amqp_url, "amqp.gone_reader"));
    ASSERT_TRUE(scene) << scene.error().detailed();
    auto consumer = run_async(consume(scene->conn, scene->name, 10));
    ASSERT_TRUE(consumer) << consumer.error().detailed();
    const auto send = [&] {
      Status sent = run_async(publish(scene->ch, scene->name, bytes("kept")));
      ASSERT_TRUE(sent) << sent.error().detailed();
    };
    auto lost = std::make_shared<std::optional<Result<std::optional<Delivery>>>>();
    {
      // run_for lets read_into begin waiting on the consumer; the context is destroyed at the
      // closing brace with that read still suspended.
      boost::asio::io_context gone;
      boost::asio::co_spawn(gone, read_into(&*consumer, lost), boost::asio::detached);
      gone.run_for(std::chrono::milliseconds(50));
      // Published while the context exists but no longer runs, so the hand-off to the waiting
      // reader is queued and never executed.
      if (before_shutdown) {
        send();
        // Time for the hand-off to be queued on the context that never runs it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    // The suspended read never completed, so its slot stays empty.
    EXPECT_FALSE(lost->has_value());
    // In the other case the message is sent only now, when no reader is waiting.
    if (!before_shutdown) send();
    auto read = std::make_shared<std::optional<Result<std::optional<Delivery>>>>();
    // A fresh context run for up to 5 s; in both cases this reader must receive the message.
    boost::asio::io_context next_one;
    boost::asio::co_spawn(next_one, read_into(&*consumer, read), boost::asio::detached);
    next_one.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(read->has_value());
    ASSERT_TRUE(**read) << (*read)->error().detailed();
    ASSERT_TRUE((*read)->value().has_value());
    EXPECT_EQ(text((*read)->value()->data), "kept");
  }
}

}  // namespace
