// A consumer's queue of deliveries and its reader, without a broker: what a reader that found
// nothing is handed when a delivery came in the meantime.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "../../src/amqp/core.hpp"

namespace {

using platform::Result;
using platform::amqp::Delivery;
using platform::amqp::detail::Completion;
using platform::amqp::detail::ConsumerQueue;
using Read = Result<std::optional<Delivery>>;

Delivery delivery(std::uint64_t tag, std::string text) {
  Delivery d;
  d.delivery_tag = tag;
  d.data.assign(text.begin(), text.end());
  return d;
}

// A reader on `context` that stores what it is handed into `into`.
Completion<Read> reader(boost::asio::io_context& context, std::shared_ptr<std::optional<Read>> into) {
  return Completion<Read>(boost::asio::bind_executor(context, [into](Read read) { *into = std::move(read); }));
}

// The reader's context shuts down with the hand-off queued, never run: the delivery goes back to
// the head of the queue, so the next reader gets it (and in its order).
TEST(ConsumerQueue, ADeliveryHandedToAReaderWhoseContextIsGoneIsReadByTheNext) {
  auto queue = std::make_shared<ConsumerQueue>();
  queue->push(delivery(1, "first"));
  queue->push(delivery(2, "second"));
  auto lost = std::make_shared<std::optional<Read>>();
  {
    boost::asio::io_context gone;
    queue->take_or_wait(reader(gone, lost));
  }
  EXPECT_FALSE(lost->has_value());
  boost::asio::io_context next_one;
  for (const std::uint64_t tag : {1u, 2u}) {
    SCOPED_TRACE(tag);
    auto read = std::make_shared<std::optional<Read>>();
    queue->take_or_wait(reader(next_one, read));
    next_one.restart();
    // A reader with nothing to read would wait for ever.
    next_one.run_for(std::chrono::seconds(1));
    ASSERT_TRUE(read->has_value());
    ASSERT_TRUE(**read);
    ASSERT_TRUE((*read)->has_value());
    EXPECT_EQ((*read)->value()->delivery_tag, tag);
  }
}

// A reader whose context runs gets the delivery, and nothing is put back.
TEST(ConsumerQueue, AReaderWhoseContextRunsGetsTheDelivery) {
  auto queue = std::make_shared<ConsumerQueue>();
  queue->push(delivery(7, "kept"));
  boost::asio::io_context context;
  auto read = std::make_shared<std::optional<Read>>();
  queue->take_or_wait(reader(context, read));
  context.run_for(std::chrono::seconds(1));
  ASSERT_TRUE(read->has_value());
  ASSERT_TRUE(**read);
  ASSERT_TRUE((*read)->has_value());
  EXPECT_EQ((*read)->value()->delivery_tag, 7u);
  std::lock_guard lock(queue->mutex);
  EXPECT_TRUE(queue->items.empty());
}

}  // namespace
