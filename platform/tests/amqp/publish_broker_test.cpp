// Publications, confirmations, returned messages and broker-side connection closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Result;
using platform::Status;
using poller_testing::bytes;
using poller_testing::connect;
using poller_testing::LogCapture;
using poller_testing::open;
using poller_testing::run_async;
using poller_testing::sleep_for;

class PublishTest : public poller_testing::ConnectionsClosedTest {};

// An exchange "<name>" of type direct, with queue "<name>" bound to it under routing key "bound".
awaitable<Status> topology(const Channel& ch, std::string name) {
  auto exchange = ch.exchange_declare(name, "direct", ExchangeDeclareOptions{.auto_delete = true}, {});
  if (Status s = co_await std::move(exchange); !s) co_return s;
  auto queue = ch.queue_declare(name, QueueDeclareOptions{.auto_delete = true}, {});
  if (auto q = co_await std::move(queue); !q) co_return platform::fail(q.error());
  auto bind = ch.queue_bind(name, name, "bound", {});
  co_return co_await std::move(bind);
}

// A scene whose name is such a topology.
awaitable<Result<poller_testing::Scene>> bound_scene(std::string url, std::string_view prefix) {
  AWAIT(made, poller_testing::scene(std::move(url), prefix));
  if (!made) co_return made;
  AWAIT(declared, topology(made->ch, made->name));
  if (!declared) co_return platform::fail(declared.error());
  co_return made;
}

awaitable<Status> confirmed(Connection conn, std::string exchange, std::string routing_key, std::string body) {
  AWAIT(ch, open(conn));
  if (!ch) co_return platform::fail(ch.error());
  auto select = ch->confirm_select();
  if (Status s = co_await std::move(select); !s) co_return s;
  BasicProperties persistent;
  persistent.delivery_mode = kPersistent;
  auto op = ch->basic_publish_confirmed(std::move(exchange), std::move(routing_key), PublishOptions{.mandatory = true},
                                        persistent, bytes(body));
  co_return co_await std::move(op);
}

struct ConfirmCase {
  const char* name;
  std::string exchange_suffix;
  std::string routing_key;
  std::string expected_prefix;  // empty: success
};

// Success only on basic.ack; a missing exchange (the broker closes the channel) and an
// unroutable publication (returned, then acked) both fail. The confirmed message is persistent.
awaitable<void> confirmations(std::string url) {
  AWAIT(made, bound_scene(url, "amqp.confirm"));
  CO_REQUIRE_OK(made);
  auto& [conn, ch, name] = *made;

  const std::vector<ConfirmCase> cases = {
      {"missing exchange", ".missing", "bound", "protocol error: 404 NOT_FOUND - no exchange"},
      {"unroutable", "", "nobody", "publication not confirmed: the broker returned it: 312 NO_ROUTE"},
      {"bound queue", "", "bound", ""},
  };
  for (const auto& c : cases) {
    AWAIT(s, confirmed(conn, name + c.exchange_suffix, c.routing_key, c.name));
    if (c.expected_prefix.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().detailed();
    } else {
      CO_REQUIRE(!s);
      EXPECT_EQ(s.error().text().rfind(c.expected_prefix, 0), 0u) << c.name << ": " << s.error().text();
    }
  }

  auto consuming = Channel::basic_consume(std::move(ch), name, "", ConsumeOptions{.no_ack = true}, {});
  auto consumer = co_await std::move(consuming);
  CO_REQUIRE_OK(consumer);
  auto getting = consumer->next();
  auto got = co_await std::move(getting);
  CO_REQUIRE_OK(got);
  CO_REQUIRE(got->has_value());
  EXPECT_EQ(std::string((*got)->data.begin(), (*got)->data.end()), "bound queue");
  EXPECT_EQ((*got)->properties.delivery_mode, std::optional<std::uint8_t>(kPersistent));
}

TEST_F(PublishTest, ConfirmedPublicationSucceedsOnlyOnTheBrokersAck) {
  POLLER_REQUIRE_BROKER(env);
  run_async(confirmations(env.amqp_url));
}

awaitable<void> confirm_one(const Channel* ch, std::string exchange, std::string key, int index,
                            std::shared_ptr<std::vector<std::optional<Status>>> out) {
  auto op = ch->basic_publish_confirmed(std::move(exchange), std::move(key), PublishOptions{.mandatory = true}, {},
                                        bytes(std::to_string(index)));
  Status s = co_await std::move(op);
  (*out)[static_cast<std::size_t>(index)] = std::move(s);
}

// Many confirmed publications started at once on one channel, routable and unroutable in turn:
// each learns its own outcome, because a return names no delivery tag and so they are
// confirmed one after the other.
awaitable<void> interleaved(std::string url) {
  constexpr int kCount = 40;
  AWAIT(made, bound_scene(url, "amqp.interleaved"));
  CO_REQUIRE_OK(made);
  auto& [conn, ch, name] = *made;
  auto select = ch.confirm_select();
  Status selected = co_await std::move(select);
  CO_REQUIRE_OK(selected);
  auto outcomes = std::make_shared<std::vector<std::optional<Status>>>(kCount);
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < kCount; ++i) {
    boost::asio::co_spawn(executor, confirm_one(&ch, name, i % 2 == 0 ? "bound" : "nobody", i, outcomes),
                          boost::asio::detached);
  }
  auto all_done = [&] {
    for (const auto& o : *outcomes) {
      if (!o) return false;
    }
    return true;
  };
  for (int waited = 0; !all_done() && waited < 1000; ++waited) {
    auto pause = sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
  CO_REQUIRE(all_done());
  for (int i = 0; i < kCount; ++i) {
    const Status& s = *(*outcomes)[static_cast<std::size_t>(i)];
    EXPECT_EQ(static_cast<bool>(s), i % 2 == 0)
        << "publication " << i << ": " << (s ? std::string("ok") : s.error().text());
  }
  auto declaring = ch.queue_declare(name, QueueDeclareOptions{.passive = true}, {});
  auto declared = co_await std::move(declaring);
  CO_REQUIRE_OK(declared);
  EXPECT_EQ(declared->message_count, static_cast<std::uint32_t>(kCount / 2));
}

TEST_F(PublishTest, EachConfirmedPublicationLearnsItsOwnOutcome) {
  POLLER_REQUIRE_BROKER(env);
  run_async(interleaved(env.amqp_url));
}

// A plain publication nobody takes succeeds for the caller; the broker's return is read whole
// (the next operation on the connection still works) and logged at WARN.
awaitable<void> plain_return(std::string url, const LogCapture* logs) {
  AWAIT(made, bound_scene(url, "amqp.returned"));
  CO_REQUIRE_OK(made);
  auto& [conn, ch, name] = *made;
  std::vector<std::uint8_t> body(300000, 'r');  // comes back in several body frames
  auto publishing = ch.basic_publish(name, "nobody", PublishOptions{.mandatory = true}, {}, body);
  Status published = co_await std::move(publishing);
  CO_REQUIRE_OK(published);
  for (int waited = 0; logs->text().find("Server returned us a message") == std::string::npos && waited < 500;
       ++waited) {
    auto pause = sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
  const std::string text = logs->text();
  EXPECT_NE(text.find(" WARN platform::amqp: Server returned us a message"), std::string::npos) << text;
  EXPECT_NE(text.find("reply_code: 312"), std::string::npos) << text;
  EXPECT_NE(text.find("routing_key: \"nobody\""), std::string::npos) << text;
  auto declaring = ch.queue_declare(name, QueueDeclareOptions{.passive = true}, {});
  auto declared = co_await std::move(declaring);
  CO_REQUIRE_OK(declared);
  EXPECT_EQ(declared->message_count, 0u);
}

TEST_F(PublishTest, ReturnedMessagesAreLoggedAndDiscarded) {
  POLLER_REQUIRE_BROKER(env);
  LogCapture logs("warn");
  run_async(plain_return(env.amqp_url, &logs));
}

awaitable<void> wait_for_close(Connection conn, std::string queue, const poller_testing::BrokerEnv* env) {
  AWAIT(ch, open(conn));
  CO_REQUIRE_OK(ch);
  auto declaring = ch->queue_declare(queue, QueueDeclareOptions{.auto_delete = true}, {});
  auto declared = co_await std::move(declaring);
  CO_REQUIRE_OK(declared);
  auto consuming = Channel::basic_consume(std::move(*ch), queue, "", ConsumeOptions{}, {});
  auto consumer = co_await std::move(consuming);
  CO_REQUIRE_OK(consumer);

  // Find our connection by its local port and check what we told the broker at login.
  auto listing = poller_testing::rabbitmqctl(*env, {"list_connections", "pid", "peer_port", "client_properties"});
  CO_REQUIRE_OK(listing);
  std::string pid;
  for (const auto& row : poller_testing::rows(*listing)) {
    if (row.size() >= 3 && row[1] == std::to_string(conn.local_port())) {
      pid = row[0];
      for (const char* capability : {"consumer_cancel_notify", "publisher_confirms", "basic.nack", "connection.blocked",
                                     "authentication_failure_close"}) {
        EXPECT_NE(row[2].find(capability), std::string::npos) << capability << " in " << row[2];
      }
      EXPECT_NE(row[2].find("rabbitmq-c"), std::string::npos) << row[2];
    }
  }
  CO_REQUIRE(!pid.empty());
  auto closed = poller_testing::rabbitmqctl(*env, {"close_connection", pid, "closed by the test"});
  CO_REQUIRE_OK(closed);

  auto reading = consumer->next();
  auto item = co_await std::move(reading);
  CO_REQUIRE(!item);
  EXPECT_EQ(item.error().text(), "protocol error: 320 CONNECTION_FORCED - closed by the test");
  EXPECT_EQ(conn.state(), ConnectionState::Closed);
  AWAIT(after, open(conn));
  CO_REQUIRE(!after);
  EXPECT_EQ(after.error().text(), "invalid connection state: Closed");
}

TEST_F(PublishTest, BrokerClosedConnectionFailsTheStreamAndLaterOperations) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url));
  ASSERT_TRUE(conn) << conn.error().detailed();
  run_async(wait_for_close(*conn, poller_testing::unique_name("amqp.forced"), &env));
}

}  // namespace
