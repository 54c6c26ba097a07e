// Handshakes with a fake peer on loopback: what a connection attempt reports when the other
// side is not a broker we can talk to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/amqp/connection.hpp"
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

}  // namespace
