// Opening a connection is bounded: a broker address that drops our packets, or a peer that
// accepts and never speaks, fails the connection once its time-out has passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/black_hole.hpp"
#include "testing/run_async.hpp"

namespace {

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

class ConnectTimeout : public poller_testing::ConnectionsClosedTest {};

TEST_F(ConnectTimeout, APeerThatDropsOrNeverSpeaksFailsTheConnectionAtItsTimeOut) {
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
       "IO error: request timed out"},
      {"silent, TLS", "amqps://127.0.0.1:" + std::to_string(silent.port()) + "/?connection_timeout=300",
       "IO error: request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<platform::Result<platform::amqp::Connection>> outcome;
    auto result = outcome.get_future();
    std::thread connecting(
        [&outcome, url = c.url] { outcome.set_value(poller_testing::run_async(poller_testing::connect(url))); });
    // Far beyond the time-out; without one, the kernel's SYN retries take two minutes and the
    // login waits rabbitmq-c's own 12 s.
    const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    connecting.join();
    EXPECT_TRUE(ended) << "the connect did not end within 10 s";
    auto connection = result.get();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(), c.error);
  }
}

}  // namespace
