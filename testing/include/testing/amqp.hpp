#pragma once
// Shared pieces of the tests that talk AMQP to the real broker. Needs platform_amqp, which the
// test links through its module.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/amqp/connection.hpp"
#include "platform/error.hpp"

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

}  // namespace poller_testing
