#pragma once
// Shared pieces of the tests that talk AMQP to the real broker. Needs platform_amqp, which the
// test links through its module.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/amqp/connection.hpp"
#include "platform/error.hpp"
#include "testing/broker_env.hpp"

namespace poller_testing {

// Every handle of a test is gone by its end, so every connection (and its thread) must have
// closed by then.
class ConnectionsClosedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(platform::amqp::wait_for_connection_threads(std::chrono::seconds(10)))
        << platform::amqp::connection_threads() << " left";
  }
};

inline boost::asio::awaitable<platform::Result<platform::amqp::Connection>> connect(std::string url) {
  auto op = platform::amqp::Connection::connect(std::move(url), platform::amqp::ConnectionProperties{});
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<platform::Result<platform::amqp::Channel>> open(platform::amqp::Connection conn) {
  auto op = conn.open_channel();
  co_return co_await std::move(op);
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

inline boost::asio::awaitable<platform::Status> declare_queue(const platform::amqp::Channel& ch, std::string queue) {
  auto op = ch.queue_declare(std::move(queue), platform::amqp::QueueDeclareOptions{}, {});
  auto r = co_await std::move(op);
  if (!r) co_return platform::fail(r.error());
  co_return platform::ok();
}

// Connects and proves the connection works with one round trip; the negotiated heartbeat.
inline boost::asio::awaitable<platform::Result<std::uint16_t>> connect_and_use(std::string url) {
  auto connecting = connect(std::move(url));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return platform::fail(conn.error());
  auto opening = conn->open_channel();
  auto ch = co_await std::move(opening);
  if (!ch) co_return platform::fail(ch.error());
  auto declaring =
      ch->queue_declare("", platform::amqp::QueueDeclareOptions{.exclusive = true, .auto_delete = true}, {});
  auto queue = co_await std::move(declaring);
  if (!queue) co_return platform::fail(queue.error());
  co_return conn->heartbeat();
}

// A mandatory publication through the default exchange, straight to `queue`.
inline boost::asio::awaitable<platform::Status> publish(const platform::amqp::Channel& ch, std::string queue,
                                                        std::vector<std::uint8_t> body,
                                                        platform::amqp::BasicProperties properties = {}) {
  auto op = ch.basic_publish("", std::move(queue), platform::amqp::PublishOptions{.mandatory = true},
                             std::move(properties), std::move(body));
  co_return co_await std::move(op);
}

// What most broker tests start from: a connection of their own, a channel on it and a name no
// other test uses.
struct Scene {
  platform::amqp::Connection conn;
  platform::amqp::Channel ch;
  std::string name;
};

inline boost::asio::awaitable<platform::Result<Scene>> scene(std::string url, std::string_view prefix) {
  auto connecting = connect(std::move(url));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return platform::fail(conn.error());
  auto opening = open(*conn);
  auto ch = co_await std::move(opening);
  if (!ch) co_return platform::fail(ch.error());
  co_return Scene{std::move(*conn), std::move(*ch), unique_name(prefix)};
}

// A scene whose name is a declared queue holding `bodies`, published in order.
inline boost::asio::awaitable<platform::Result<Scene>> queue_scene(std::string url, std::string_view prefix,
                                                                   std::vector<std::string> bodies = {}) {
  auto making = scene(std::move(url), prefix);
  auto made = co_await std::move(making);
  if (!made) co_return made;
  auto declaring = declare_queue(made->ch, made->name);
  if (platform::Status s = co_await std::move(declaring); !s) co_return platform::fail(s.error());
  for (const std::string& body : bodies) {
    auto publishing = publish(made->ch, made->name, bytes(body));
    if (platform::Status s = co_await std::move(publishing); !s) co_return platform::fail(s.error());
  }
  co_return made;
}

// A consumer of `queue` on a new channel of `conn`, with `prefetch` unacknowledged deliveries.
inline boost::asio::awaitable<platform::Result<platform::amqp::Consumer>> consume(platform::amqp::Connection conn,
                                                                                  std::string queue,
                                                                                  std::uint16_t prefetch) {
  auto opening = conn.open_channel();
  auto ch = co_await std::move(opening);
  if (!ch) co_return platform::fail(ch.error());
  auto qos = ch->basic_qos(prefetch, false);
  if (platform::Status s = co_await std::move(qos); !s) co_return platform::fail(s.error());
  auto op = platform::amqp::Channel::basic_consume(std::move(*ch), std::move(queue), "",
                                                   platform::amqp::ConsumeOptions{}, {});
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<platform::Result<std::optional<platform::amqp::Delivery>>> next(
    const platform::amqp::Consumer& consumer) {
  auto op = consumer.next();
  co_return co_await std::move(op);
}

// The messages ready in `queue` (a passive declaration).
inline boost::asio::awaitable<platform::Result<std::uint32_t>> ready_messages(const platform::amqp::Channel& ch,
                                                                              std::string queue) {
  auto op = ch.queue_declare(std::move(queue), platform::amqp::QueueDeclareOptions{.passive = true}, {});
  auto r = co_await std::move(op);
  if (!r) co_return platform::fail(r.error());
  co_return r->message_count;
}

}  // namespace poller_testing
