// Handshakes with a fake peer on loopback: what a connection attempt reports when the other
// side is not a broker we can talk to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/amqp/connection.hpp"
#include "testing/black_hole.hpp"
#include "testing/broker_env.hpp"

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Result;

// Accepts one connection, reads the client's protocol header, answers `reply` and hangs up.
class FakePeer {
 public:
  explicit FakePeer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 1);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char header[8];
      std::size_t got = 0;
      while (got < sizeof(header)) {
        const ssize_t n = ::read(client, header + got, sizeof(header) - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      [[maybe_unused]] auto written = ::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  ~FakePeer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A listener whose accept queue is full (backlog 0, one connection never taken): the kernel
// drops every further SYN, as a firewall that drops packets would.
class DroppingListener {
 public:
  DroppingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~DroppingListener() {
    ::close(filler_);
    ::close(listener_);
  }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

awaitable<Result<Connection>> connect(std::string url) {
  AWAIT(conn, Connection::connect(std::move(url), ConnectionProperties{}));
  co_return conn;
}

TEST(Handshake, APeerOfferingAnotherProtocolVersionIsRefused) {
  FakePeer peer(std::string("AMQP\x00\x00\x09\x00", 8));
  auto conn = poller_testing::run_async(connect("amqp://127.0.0.1:" + std::to_string(peer.port()) + "/%2f"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text().rfind("the server only supports AMQP ", 0), 0u) << conn.error().text();
}

TEST(Handshake, APeerThatHangsUpIsAnIoError) {
  FakePeer peer("");
  auto conn = poller_testing::run_async(connect("amqp://127.0.0.1:" + std::to_string(peer.port()) + "/%2f"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text().rfind("IO error: ", 0), 0u) << conn.error().text();
  EXPECT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
}

// Opening is bounded: a broker address that drops our packets, or a peer that accepts and never
// speaks, fails the connection once its time-out has passed.
TEST(Handshake, APeerThatDropsOrNeverSpeaksFailsTheConnectionAtItsTimeOut) {
  DroppingListener dropping;
  poller_testing::BlackHole silent;
  const struct {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"dropped", "amqp://127.0.0.1:" + std::to_string(dropping.port()) + "/?connection_timeout=300",
       "IO error: Connection timed out (os error 110)"},
      {"silent", "amqp://127.0.0.1:" + std::to_string(silent.port()) + "/?connection_timeout=300",
       "IO error: request timed out"},
      {"dropped, TLS", "amqps://127.0.0.1:" + std::to_string(dropping.port()) + "/?connection_timeout=300",
       "IO error: Connection timed out (os error 110)"},
      {"silent, TLS", "amqps://127.0.0.1:" + std::to_string(silent.port()) + "/?connection_timeout=300",
       "IO error: request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Result<Connection>> outcome;
    auto result = outcome.get_future();
    std::thread connecting([&outcome, url = c.url] { outcome.set_value(poller_testing::run_async(connect(url))); });
    // Far beyond the time-out; without one, the kernel's SYN retries take two minutes and the
    // login waits rabbitmq-c's own 12 s.
    const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    connecting.join();
    EXPECT_TRUE(ended) << "the connect did not end within 10 s";
    auto connection = result.get();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(), c.error);
  }
  EXPECT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
}

// The broker's name is looked up first and each address tried in turn; the TLS hello still
// names the URL's host (SNI), for a broker behind a proxy that routes by it, never the address.
TEST(Handshake, TheTlsHelloCarriesTheUrlsHost) {
  const struct {
    const char* host;
    const char* absent;
  } cases[] = {{"localhost", "127.0.0.1"}, {"127.0.0.1", "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    poller_testing::BlackHole silent;
    auto conn = poller_testing::run_async(
        connect(std::string("amqps://") + c.host + ":" + std::to_string(silent.port()) + "/?connection_timeout=300"));
    ASSERT_FALSE(conn);
    // The hello is all there once the listener has seen the client hang up.
    for (int i = 0; i < 1000 && !(silent.accepted() == 1 && silent.open() == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto hellos = silent.received();
    ASSERT_EQ(hellos.size(), 1u);
    ASSERT_EQ(silent.open(), 0u);
    EXPECT_NE(hellos[0].find(c.host), std::string::npos);
    EXPECT_EQ(hellos[0].find(c.absent), std::string::npos);
  }
  EXPECT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
}

}  // namespace
