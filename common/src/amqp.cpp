/*
 * Gives services a pooled AMQP connection: AmqpConnection keeps a connection pool plus a default
 * exchange and queue name, and each public method forwards to a coroutine in the anonymous
 * namespace. Each coroutine takes a connection from the pool through channel_from, opens a
 * channel, runs one operation (declare, bind, consume or publish) and returns its Status or
 * Result, passing take and open failures on unchanged. The pool's size limit is twice the
 * processor count, and the pool is given a check that a connection's state is Connected. Batch
 * publishes return one Status per payload, repeating a single failure for every payload when the
 * whole operation fails.
 */
#include "common/amqp.hpp"

#include <utility>

#include "platform/async/processors.hpp"
#include "platform/debug.hpp"

namespace common::amqp {
namespace {

using platform::Result;
using platform::Status;
using platform::amqp::ConnectionProperties;
using platform::amqp::ConnectionState;

// Each coroutine owns copies of what it uses, so a handle may go away while an operation on it
// is still running.

boost::asio::awaitable<Result<Connection>> open_connection(platform::Secret url) {
  // rabbitmq-c sends the locale "en_US"; the service adds no client properties of its own.
  auto op = Connection::connect(std::move(url), ConnectionProperties{});
  // The url was moved into the operation, so this coroutine holds no reference to its caller's
  // data while it waits.
  co_return co_await std::move(op);
}

// Takes one connection from the pool and opens a channel on it; the pool pointer is moved in, so
// this coroutine keeps the pool alive until it finishes.
boost::asio::awaitable<Result<Channel>> channel_from(std::shared_ptr<ConnectionPool> pool) {
  auto taking = ConnectionPool::take(std::move(pool));
  auto connection = co_await std::move(taking);
  // A failure to take a connection comes back as that error, and no channel is attempted.
  if (!connection) co_return platform::fail(connection.error());
  auto opening = (*connection)->open_channel();
  Result<Channel> channel = co_await std::move(opening);
  // The connection goes back to the pool here, whether the channel opened or not.
  co_return channel;
}

// Declares the exchange as durable; kind.text() supplies the exchange type word sent to the
// broker.
boost::asio::awaitable<Status> declare_exchange(std::shared_ptr<ConnectionPool> pool, std::string exchange,
                                                ExchangeType kind, FieldTable arguments) {
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  if (!channel) co_return platform::fail(channel.error());
  auto op = channel->exchange_declare(std::move(exchange), kind.text(),
                                      platform::amqp::ExchangeDeclareOptions{.durable = true}, std::move(arguments));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Status> declare_queue(std::shared_ptr<ConnectionPool> pool, std::string queue,
                                             FieldTable arguments) {
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  if (!channel) co_return platform::fail(channel.error());
  auto op = channel->queue_declare(std::move(queue), platform::amqp::QueueDeclareOptions{.durable = true},
                                   std::move(arguments));
  // queue_declare yields a Result rather than a Status, so its value is dropped and only success
  // or failure is kept.
  auto declared = co_await std::move(op);
  if (!declared) co_return platform::fail(declared.error());
  co_return platform::ok();
}

boost::asio::awaitable<Status> bind(std::shared_ptr<ConnectionPool> pool, std::string queue, std::string exchange,
                                    std::string routing_key, FieldTable arguments) {
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  if (!channel) co_return platform::fail(channel.error());
  auto op = channel->queue_bind(std::move(queue), std::move(exchange), std::move(routing_key), std::move(arguments));
  co_return co_await std::move(op);
}

// Sets QoS on the channel before consuming, so the broker limits unacknowledged deliveries on it
// to prefetch_count; with global false the limit applies per consumer.
boost::asio::awaitable<Result<Consumer>> consume(std::shared_ptr<ConnectionPool> pool, std::string queue,
                                                 std::uint16_t prefetch_count) {
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  if (!channel) co_return platform::fail(channel.error());
  auto qos = channel->basic_qos(prefetch_count, false);
  if (Status limited = co_await std::move(qos); !limited) co_return platform::fail(limited.error());
  // The channel is moved into the Consumer, which then owns it; the empty consumer tag lets the
  // broker pick one.
  auto op =
      Channel::basic_consume(std::move(*channel), std::move(queue), "", platform::amqp::ConsumeOptions{}, FieldTable{});
  co_return co_await std::move(op);
}

// Publishes with mandatory set, so a message that matches no queue is returned by the broker
// rather than silently dropped.
boost::asio::awaitable<Status> publish(std::shared_ptr<ConnectionPool> pool, std::string exchange,
                                       std::string routing_key, std::vector<std::uint8_t> payload,
                                       BasicProperties properties) {
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  if (!channel) co_return platform::fail(channel.error());
  auto op = channel->basic_publish(std::move(exchange), std::move(routing_key),
                                   platform::amqp::PublishOptions{.mandatory = true, .immediate = false},
                                   std::move(properties), std::move(payload));
  co_return co_await std::move(op);
}

// The channel stays the caller's: a batch may go out in parts on it.
boost::asio::awaitable<std::vector<Status>> publish_all_kept(const Channel& channel, std::string exchange,
                                                             std::string routing_key,
                                                             std::vector<std::vector<std::uint8_t>> payloads) {
  // The count is taken before the payloads are moved out, so the result can match the batch length
  // even on failure.
  const std::size_t count = payloads.size();
  std::vector<platform::amqp::Publication> publications;
  publications.reserve(count);
  // Every payload gets the same routing key, and the whole batch shares one default
  // BasicProperties.
  for (auto& payload : payloads) publications.push_back({routing_key, std::move(payload)});
  auto op = channel.basic_publish_many(std::move(exchange),
                                       platform::amqp::PublishOptions{.mandatory = true, .immediate = false},
                                       BasicProperties{}, std::move(publications));
  Result<std::vector<Status>> published = co_await std::move(op);
  // A failure of the whole operation is copied once per payload: with 3 payloads and a channel
  // error, the caller gets three identical failed Statuses, keeping results index-aligned with
  // payloads.
  if (!published) co_return std::vector<Status>(count, platform::fail(published.error()));
  co_return std::move(*published);
}

// Takes the channel by value so it lives exactly as long as this batch and is destroyed when the
// coroutine returns.
boost::asio::awaitable<std::vector<Status>> publish_all_on(Channel channel, std::string exchange,
                                                           std::string routing_key,
                                                           std::vector<std::vector<std::uint8_t>> payloads) {
  auto op = publish_all_kept(channel, std::move(exchange), std::move(routing_key), std::move(payloads));
  co_return co_await std::move(op);
  // The channel is closed here; returns that arrive before its close-ok are still logged.
}

boost::asio::awaitable<std::vector<Status>> publish_all(std::shared_ptr<ConnectionPool> pool, std::string exchange,
                                                        std::string routing_key,
                                                        std::vector<std::vector<std::uint8_t>> payloads) {
  const std::size_t count = payloads.size();
  // An empty batch returns at once, without taking a connection or opening a channel.
  if (count == 0) co_return std::vector<Status>{};
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  // If no channel can be had, every payload gets the same failure, e.g. 2 payloads give 2 failed
  // Statuses.
  if (!channel) co_return std::vector<Status>(count, platform::fail(channel.error()));
  auto op = publish_all_on(std::move(*channel), std::move(exchange), std::move(routing_key), std::move(payloads));
  co_return co_await std::move(op);
}

// Puts the channel in confirm mode before publishing, then waits for the broker's confirm; the
// message is marked persistent.
boost::asio::awaitable<Status> publish_confirmed(std::shared_ptr<ConnectionPool> pool, std::string exchange,
                                                 std::string routing_key, std::vector<std::uint8_t> payload) {
  auto getting = channel_from(std::move(pool));
  auto channel = co_await std::move(getting);
  if (!channel) co_return platform::fail(channel.error());
  auto select = channel->confirm_select();
  // A failed confirm_select is returned as is, and nothing is published.
  if (Status selected = co_await std::move(select); !selected) co_return selected;
  BasicProperties persistent;
  persistent.delivery_mode = platform::amqp::kPersistent;
  auto op = channel->basic_publish_confirmed(std::move(exchange), std::move(routing_key),
                                             platform::amqp::PublishOptions{.mandatory = true, .immediate = false},
                                             std::move(persistent), std::move(payload));
  co_return co_await std::move(op);
}

}  // namespace

// Plain cases give their bare name; Custom gives a tuple form carrying the exchange type text.
std::string debug_form(const ExchangeType& type) {
  switch (type.kind()) {
    case ExchangeType::Case::Direct: return "Direct";
    case ExchangeType::Case::Fanout: return "Fanout";
    case ExchangeType::Case::Headers: return "Headers";
    case ExchangeType::Case::Topic: return "Topic";
    case ExchangeType::Case::Custom: return platform::DebugTuple("Custom").value(type.text()).finish();
  }
  // Reached only for a kind value outside the listed cases.
  return "Custom";
}

// Computed once on first call and reused; with 8 available processors the pool holds at most 16
// connections.
std::size_t AmqpConnection::max_pool_size() {
  static const std::size_t size = 2 * platform::async::available_processors();
  return size;
}

// Only builds the pool and always returns an AmqpConnection; the factory lambda keeps its own copy
// of the url and opens a fresh connection each time the pool calls it.
boost::asio::awaitable<platform::Result<AmqpConnection>> AmqpConnection::create(platform::Secret url,
                                                                                std::optional<std::string> exchange,
                                                                                std::optional<std::string> queue) {
  auto pool = ConnectionPool::create(
      max_pool_size(), [url = std::move(url)] { return open_connection(url); },
      [](const Connection& connection) { return connection.state() == ConnectionState::Connected; });
  // A missing exchange or queue becomes an empty string, which the methods below then pass on
  // unchanged.
  co_return AmqpConnection(std::move(exchange).value_or(std::string()), std::move(queue).value_or(std::string()),
                           std::move(pool));
}

// The connection returns to the pool once the channel is open; the caller holds only the channel.
boost::asio::awaitable<platform::Result<Channel>> AmqpConnection::get_channel() const { return channel_from(pool_); }

boost::asio::awaitable<platform::Status> AmqpConnection::create_exchange(ExchangeType kind,
                                                                         FieldTable arguments) const {
  // pool_ and exchange_ are copied into the coroutine's parameters, so the operation does not
  // depend on this object staying alive.
  return declare_exchange(pool_, exchange_, std::move(kind), std::move(arguments));
}

boost::asio::awaitable<platform::Status> AmqpConnection::create_queue(FieldTable arguments) const {
  return declare_queue(pool_, queue_, std::move(arguments));
}

boost::asio::awaitable<platform::Status> AmqpConnection::bind_queue(std::string routing_key,
                                                                    FieldTable arguments) const {
  return bind(pool_, queue_, exchange_, std::move(routing_key), std::move(arguments));
}

boost::asio::awaitable<platform::Result<Consumer>> AmqpConnection::get_consumer(std::uint16_t prefetch_count) const {
  return consume(pool_, queue_, prefetch_count);
}

boost::asio::awaitable<platform::Status> AmqpConnection::publish_message(std::string routing_key,
                                                                         std::vector<std::uint8_t> payload,
                                                                         BasicProperties properties) const {
  return publish(pool_, exchange_, std::move(routing_key), std::move(payload), std::move(properties));
}

// The view's bytes are copied into a vector before the coroutine starts, so the caller's text need
// not outlive the call.
boost::asio::awaitable<platform::Status> AmqpConnection::publish_message(std::string routing_key,
                                                                         std::string_view payload,
                                                                         BasicProperties properties) const {
  return publish(pool_, exchange_, std::move(routing_key), std::vector<std::uint8_t>(payload.begin(), payload.end()),
                 std::move(properties));
}

boost::asio::awaitable<std::vector<platform::Status>> AmqpConnection::publish_batch(
    std::string routing_key, std::vector<std::vector<std::uint8_t>> payloads) const {
  return publish_all(pool_, exchange_, std::move(routing_key), std::move(payloads));
}

boost::asio::awaitable<std::vector<platform::Status>> AmqpConnection::publish_batch(
    Channel channel, std::string routing_key, std::vector<std::vector<std::uint8_t>> payloads) const {
  // The given channel is used for this one batch and closed when it completes.
  return publish_all_on(std::move(channel), exchange_, std::move(routing_key), std::move(payloads));
}

boost::asio::awaitable<std::vector<platform::Status>> AmqpConnection::publish_on(
    const Channel& channel, std::string routing_key, std::vector<std::vector<std::uint8_t>> payloads) const {
  // The caller keeps the channel, so further batches can go out on it.
  return publish_all_kept(channel, exchange_, std::move(routing_key), std::move(payloads));
}

boost::asio::awaitable<platform::Status> AmqpConnection::publish_message_confirmed(
    std::string routing_key, std::vector<std::uint8_t> payload) const {
  // Each call opens its own channel and enables confirm mode on it.
  return publish_confirmed(pool_, exchange_, std::move(routing_key), std::move(payload));
}

}  // namespace common::amqp
