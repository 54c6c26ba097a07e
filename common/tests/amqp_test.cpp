// The broker handle without a broker: names, the pool's size, and URLs that never connect.
#include "common/amqp.hpp"

#include <gtest/gtest.h>

#include "platform/async/processors.hpp"
#include "testing/broker_env.hpp"

namespace {

using common::amqp::AmqpConnection;
using common::amqp::ExchangeType;
using poller_testing::run_async;

TEST(ExchangeType, SendsItsTextAndShowsItsCase) {
  const std::vector<std::tuple<ExchangeType, std::string, std::string>> cases = {
      {ExchangeType::Direct(), "direct", "Direct"},
      {ExchangeType::Fanout(), "fanout", "Fanout"},
      {ExchangeType::Headers(), "headers", "Headers"},
      {ExchangeType::Topic(), "topic", "Topic"},
      {ExchangeType::Custom("x-delayed-message"), "x-delayed-message", "Custom(\"x-delayed-message\")"},
  };
  for (const auto& [type, text, debug] : cases) {
    EXPECT_EQ(type.text(), text);
    EXPECT_EQ(debug_form(type), debug);
  }
}

boost::asio::awaitable<platform::Result<AmqpConnection>> make(std::string url, std::optional<std::string> exchange,
                                                              std::optional<std::string> queue) {
  auto op = AmqpConnection::create(platform::Secret(std::move(url)), std::move(exchange), std::move(queue));
  co_return co_await std::move(op);
}

boost::asio::awaitable<platform::Result<common::amqp::Channel>> channel(AmqpConnection handle) {
  auto op = handle.get_channel();
  co_return co_await std::move(op);
}

TEST(AmqpConnection, MissingNamesBecomeEmptyAndCopiesSharePool) {
  auto handle = run_async(make("amqp://127.0.0.1:5672/%2f", std::nullopt, std::nullopt));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->exchange(), "");
  EXPECT_EQ(handle->queue(), "");
  const AmqpConnection copy = *handle;
  EXPECT_EQ(copy.pool(), handle->pool());
  EXPECT_EQ(handle->pool()->status().max_size, 2 * platform::async::available_processors());
  EXPECT_EQ(handle->pool()->status().size, 0u);  // nothing is opened before the first channel
}

// A URL that cannot be used is noticed only by get_channel, every time, and leaves nothing in
// the pool; the password never shows.
TEST(AmqpConnection, UnusableUrlsFailEveryChannelRequest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a url with s3cr3t", "Error occurred while creating a new object: IO error: invalid AMQP URI: "},
      {"http://guest:s3cr3t@127.0.0.1/",
       "Error occurred while creating a new object: IO error: Invalid AMQP scheme: http"},
  };
  for (const auto& [url, prefix] : cases) {
    auto handle = run_async(make(url, std::string("ex"), std::string("q")));
    ASSERT_TRUE(handle) << url;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto ch = run_async(channel(*handle));
      ASSERT_FALSE(ch) << url;
      EXPECT_EQ(ch.error().text().rfind(prefix, 0), 0u) << ch.error().text();
      EXPECT_EQ(ch.error().detailed().find("s3cr3t"), std::string::npos) << ch.error().detailed();
    }
    EXPECT_EQ(handle->pool()->status().size, 0u);
  }
}

}  // namespace
