// Connections and channels against the real broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Result;
using platform::Status;
using poller_testing::connect;
using poller_testing::LogCapture;
using poller_testing::open;
using poller_testing::run_async;

class ConnectionTest : public poller_testing::ConnectionsClosedTest {};

TEST_F(ConnectionTest, ConnectsWithTheBrokersTuning) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url));
  ASSERT_TRUE(conn) << conn.error().detailed();
  EXPECT_EQ(conn->state(), ConnectionState::Connected);
  // Heartbeats are never switched off; the broker's 60 s wins over our 65535.
  EXPECT_EQ(conn->heartbeat(), 60);
  EXPECT_EQ(conn->frame_max(), 131072u);
  EXPECT_EQ(conn->channel_max(), 2047);
  EXPECT_NE(conn->local_port(), 0);
}

TEST_F(ConnectionTest, UriTuningReachesTheBroker) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url + "?heartbeat=5&frame_max=4096&channel_max=3"));
  ASSERT_TRUE(conn) << conn.error().detailed();
  EXPECT_EQ(conn->heartbeat(), 5);
  EXPECT_EQ(conn->frame_max(), 4096u);
  EXPECT_EQ(conn->channel_max(), 3);
}

awaitable<Status> use(Connection conn) {
  AWAIT(ch, conn.open_channel());
  if (!ch) co_return platform::fail(ch.error());
  AWAIT(queue, ch->queue_declare("", QueueDeclareOptions{.exclusive = true, .auto_delete = true}, {}));
  if (!queue) co_return platform::fail(queue.error());
  co_return platform::ok();
}

// Nobody uses the connection for three heartbeat periods; its thread keeps the heartbeats going,
// so the broker does not drop it.
TEST_F(ConnectionTest, AnIdleConnectionStaysOpen) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url + "?heartbeat=1"));
  ASSERT_TRUE(conn) << conn.error().detailed();
  ASSERT_EQ(conn->heartbeat(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(conn->state(), ConnectionState::Connected);
  auto used = run_async(use(*conn));
  EXPECT_TRUE(used) << used.error().detailed();
}

// Lowest free number first; the negotiated channel_max bounds the count; a number closed by us
// is taken again only after its close-ok (earlier, the broker would close the connection).
awaitable<void> channel_numbers(Connection conn) {
  AWAIT(a, conn.open_channel());
  AWAIT(b, conn.open_channel());
  AWAIT(c, conn.open_channel());
  CO_REQUIRE_OK(a);
  CO_REQUIRE_OK(b);
  CO_REQUIRE_OK(c);
  EXPECT_EQ(a->number(), 1);
  EXPECT_EQ(b->number(), 2);
  EXPECT_EQ(c->number(), 3);
  AWAIT(d, conn.open_channel());
  CO_REQUIRE(!d);
  EXPECT_EQ(d.error().text(), "the maximum number of channels for this connection has been reached");

  Channel middle = std::move(*b);
  for (int round = 0; round < 50; ++round) {
    { Channel gone = std::move(middle); }
    AWAIT(reopened, conn.open_channel());
    // Still waiting for the close-ok: round trips on channel 1 give it time to arrive. The broker
    // runs each channel on its own, so one round trip does not order it after the close-ok.
    for (int wait = 0; !reopened && wait < 200; ++wait) {
      EXPECT_EQ(reopened.error().text(), "the maximum number of channels for this connection has been reached");
      auto qos = a->basic_qos(1, false);
      auto round_trip = co_await std::move(qos);
      CO_REQUIRE_OK(round_trip);
      auto opening = conn.open_channel();
      reopened = co_await std::move(opening);
    }
    CO_REQUIRE_OK(reopened);
    EXPECT_EQ(reopened->number(), 2);
    middle = std::move(*reopened);
  }
  auto qos = middle.basic_qos(1, false);
  auto done = co_await std::move(qos);
  EXPECT_TRUE(done);
  EXPECT_EQ(conn.state(), ConnectionState::Connected);
}

TEST_F(ConnectionTest, ChannelNumbersAreLowestFreeAndQuarantinedUntilCloseOk) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url + "?channel_max=3"));
  ASSERT_TRUE(conn) << conn.error().detailed();
  run_async(channel_numbers(*conn));
}

struct Refusal {
  const char* name;
  std::string url;
  std::string prefix;
};

TEST_F(ConnectionTest, RefusedConnectionsNameTheirCauseButNeverThePassword) {
  POLLER_REQUIRE_BROKER(env);
  const std::string secret = "s3cr3t-Pa55";
  const std::string host_port = env.amqp_url.substr(env.amqp_url.find('@') + 1);
  const std::vector<Refusal> cases = {
      {"wrong password", "amqp://guest:" + secret + "@" + host_port, "protocol error: 403 ACCESS_REFUSED"},
      {"unknown vhost", "amqp://guest:guest@" + host_port.substr(0, host_port.find('/')) + "/nowhere",
       "protocol error: 530 NOT_ALLOWED"},
      {"closed port", "amqp://guest:" + secret + "@127.0.0.1:1/%2f", "IO error: Connection refused (os error 111)"},
      {"unknown host", "amqp://guest:" + secret + "@no-such-host.invalid/%2f", "IO error: "},
      {"other scheme", "http://guest:" + secret + "@127.0.0.1/", "IO error: Invalid AMQP scheme: http"},
      {"not a URL", "guest:" + secret + "@ host", "IO error: "},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    auto conn = run_async(connect(c.url));
    ASSERT_FALSE(conn) << c.name;
    const std::string detailed = conn.error().detailed();
    EXPECT_EQ(detailed.rfind(c.prefix, 0), 0u) << c.name << ": " << detailed;
    EXPECT_EQ(detailed.find(secret), std::string::npos) << c.name << ": " << detailed;
  }
  EXPECT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  EXPECT_NE(logs.text().find("Failed to connect to amqp://guest@127.0.0.1:1/%2F"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
}

// The broker closes a channel on a refused method: the operation fails with its reply, the
// channel is then in the error state, and the connection goes on.
awaitable<void> broker_closes_channel(Connection conn) {
  AWAIT(ch, conn.open_channel());
  CO_REQUIRE_OK(ch);
  auto declaring = ch->exchange_declare("", "direct", ExchangeDeclareOptions{.durable = true}, {});
  Status declared = co_await std::move(declaring);
  CO_REQUIRE(!declared);
  EXPECT_EQ(declared.error().text().rfind("protocol error: 403 ACCESS_REFUSED", 0), 0u) << declared.error().text();
  EXPECT_EQ(ch->state(), ChannelState::Error);
  auto qos = ch->basic_qos(1, false);
  Status again = co_await std::move(qos);
  CO_REQUIRE(!again);
  EXPECT_EQ(again.error().text(), "invalid channel state: Error");
  EXPECT_EQ(conn.state(), ConnectionState::Connected);
  AWAIT(next, conn.open_channel());
  EXPECT_TRUE(next);
}

TEST_F(ConnectionTest, BrokerChannelCloseFailsTheOperationOnly) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url));
  ASSERT_TRUE(conn) << conn.error().detailed();
  run_async(broker_closes_channel(*conn));
}

awaitable<void> open_and_keep(Connection conn, std::shared_ptr<std::optional<Result<Channel>>> out) {
  auto opening = conn.open_channel();
  auto ch = co_await std::move(opening);
  out->emplace(std::move(ch));
}

// A channel opened for a caller whose context shuts down before the broker's open-ok reaches it
// (the hand-off dropped at once, or queued on the context and never run) is closed: its number,
// the connection's only one here, serves again.
TEST_F(ConnectionTest, AChannelOpenedForACallerWhoseContextIsGoneIsClosed) {
  POLLER_REQUIRE_BROKER(env);
  for (const bool answered_first : {false, true}) {
    SCOPED_TRACE(answered_first ? "open-ok before the shutdown" : "open-ok after the shutdown");
    // A connection of its own, its one number free.
    auto conn = run_async(connect(env.amqp_url + "?channel_max=1"));
    ASSERT_TRUE(conn) << conn.error().detailed();
    std::shared_ptr<std::optional<Result<Channel>>> lost;
    // The open-ok may come back while poll() still runs (a thread preempted there on a busy
    // machine): the caller then has its channel, and this case did not happen. Such an attempt
    // gives its channel back and is made again.
    for (int attempt = 0; attempt < 20 && (!lost || lost->has_value()); ++attempt) {
      if (lost) {
        lost->reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      lost = std::make_shared<std::optional<Result<Channel>>>();
      boost::asio::io_context gone;
      boost::asio::co_spawn(gone, open_and_keep(*conn, lost), boost::asio::detached);
      gone.poll();
      if (answered_first) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(lost->has_value());
    // The number is free once the broker's close-ok is in.
    Result<Channel> again = platform::fail("not tried");
    for (int i = 0; i < 40 && !again; ++i) {
      again = run_async(open(*conn));
      if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(again) << again.error().detailed();
    EXPECT_EQ(again->number(), 1);
  }
}

// This process's TCP socket bound to local `port`, or -1.
int socket_on_port(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Every broker socket, plain or TLS, keeps TCP alive: a connection that dies without a word ends
// after about two minutes of silence, whatever heartbeat the broker proposes.
TEST_F(ConnectionTest, BrokerSocketsKeepTcpAlive) {
  POLLER_REQUIRE_BROKER(env);
  ::setenv("SSL_CERT_FILE", env.ca_file.c_str(), 1);
  for (const std::string& url : {env.amqp_url, env.amqps_url}) {
    SCOPED_TRACE(url);
    auto conn = run_async(connect(url));
    ASSERT_TRUE(conn) << conn.error().detailed();
    const int fd = socket_on_port(conn->local_port());
    ASSERT_GE(fd, 0);
    const auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t len = sizeof(value);
      return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
  }
  ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
