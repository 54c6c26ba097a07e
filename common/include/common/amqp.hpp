#pragma once
// The service's handle on the broker: one exchange name, one queue name and a shared pool of
// connections to one broker URL.
//
// Every operation takes a new channel from the pool's connections and gives it up when it ends
// (closing it with 200 "OK"); only the consumer keeps its channel. Nothing is retried, logged or
// cached here, and the AMQP client's errors reach the caller unchanged. Copies share the pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/types.hpp"
#include "platform/async/pool.hpp"
#include "platform/error.hpp"

namespace common::amqp {

using platform::amqp::BasicProperties;
using platform::amqp::Channel;
using platform::amqp::Connection;
using platform::amqp::Consumer;
using platform::amqp::Delivery;
using platform::amqp::FieldTable;
using ConnectionPool = platform::async::Pool<Connection>;

// The type field of exchange.declare.
class ExchangeType {
 public:
  enum class Case { Direct, Fanout, Headers, Topic, Custom };

  static ExchangeType Direct() { return ExchangeType(Case::Direct, "direct"); }
  static ExchangeType Fanout() { return ExchangeType(Case::Fanout, "fanout"); }
  static ExchangeType Headers() { return ExchangeType(Case::Headers, "headers"); }
  static ExchangeType Topic() { return ExchangeType(Case::Topic, "topic"); }
  // Sent as `text`, unchanged.
  static ExchangeType Custom(std::string text) { return ExchangeType(Case::Custom, std::move(text)); }

  Case kind() const noexcept { return kind_; }
  // The text put into the declaration.
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const ExchangeType&, const ExchangeType&) = default;

 private:
  ExchangeType(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Case kind_;
  std::string text_;
};

// "Direct", ..., "Custom(\"x-type\")".
std::string debug_form(const ExchangeType& type);

class AmqpConnection {
 public:
  // Builds the pool for `url` (copied, neither parsed nor contacted here); a missing name
  // becomes the empty text. Fails only if the pool cannot be built, which does not happen.
  static boost::asio::awaitable<platform::Result<AmqpConnection>> create(platform::Secret url,
                                                                         std::optional<std::string> exchange,
                                                                         std::optional<std::string> queue);

  const std::string& exchange() const noexcept { return exchange_; }
  const std::string& queue() const noexcept { return queue_; }
  const std::shared_ptr<ConnectionPool>& pool() const noexcept { return pool_; }

  // The pool's number of slots: twice the processors available to the process.
  static std::size_t max_pool_size();

  // A newly opened channel on one of the pool's connections, owned by the caller.
  boost::asio::awaitable<platform::Result<Channel>> get_channel() const;

  // Durable declarations and the binding, each waiting for the broker's reply.
  boost::asio::awaitable<platform::Status> create_exchange(ExchangeType kind, FieldTable arguments) const;
  boost::asio::awaitable<platform::Status> create_queue(FieldTable arguments) const;
  boost::asio::awaitable<platform::Status> bind_queue(std::string routing_key, FieldTable arguments) const;

  // basic.qos (global off), then basic.consume with manual acknowledgement and a broker-chosen
  // tag. The consumer keeps its channel.
  boost::asio::awaitable<platform::Result<Consumer>> get_consumer(std::uint16_t prefetch_count) const;

  // Mandatory on, immediate off; succeeds once the frames are written. A message no queue takes
  // comes back and is only logged (WARN "Server returned us a message").
  boost::asio::awaitable<platform::Status> publish_message(std::string routing_key, std::vector<std::uint8_t> payload,
                                                           BasicProperties properties) const;
  boost::asio::awaitable<platform::Status> publish_message(std::string routing_key, std::string_view payload,
                                                           BasicProperties properties) const;

  // The payloads as one operation on one new channel, in order, each as `publish_message` with
  // `routing_key` and no properties, then the channel is closed. One status per payload: when no
  // channel can be had, every payload carries that error.
  boost::asio::awaitable<std::vector<platform::Status>> publish_batch(
      std::string routing_key, std::vector<std::vector<std::uint8_t>> payloads) const;
  // The same on `channel`, opened beforehand with `get_channel` (and closed here).
  boost::asio::awaitable<std::vector<platform::Status>> publish_batch(
      Channel channel, std::string routing_key, std::vector<std::vector<std::uint8_t>> payloads) const;
  // The same, leaving `channel` open: a batch that goes out in parts as its records come, and
  // ends when the caller drops the channel. `channel` must outlive the operation.
  boost::asio::awaitable<std::vector<platform::Status>> publish_on(
      const Channel& channel, std::string routing_key, std::vector<std::vector<std::uint8_t>> payloads) const;

  // A persistent publication (delivery mode 2) on a channel in confirm mode: succeeds only on
  // the broker's basic.ack; a basic.nack, a return (no queue took it; an error of kind
  // Unroutable) or the loss of the channel or connection first is a failure. For republishing
  // requests, which must not be lost.
  boost::asio::awaitable<platform::Status> publish_message_confirmed(std::string routing_key,
                                                                     std::vector<std::uint8_t> payload) const;

 private:
  AmqpConnection(std::string exchange, std::string queue, std::shared_ptr<ConnectionPool> pool)
      : exchange_(std::move(exchange)), queue_(std::move(queue)), pool_(std::move(pool)) {}

  std::string exchange_;
  std::string queue_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace common::amqp
