#pragma once
// The AMQP 0-9-1 client over rabbitmq-c.
//
// Each connection is served by a thread of its own that owns the rabbitmq-c connection: it reads
// the socket, keeps the heartbeats, and runs the operations that tasks hand it. Operations are
// coroutines that resume on the caller's executor. Handles may be used from any thread.
//
// Lifetimes: a `Connection` is a shared handle; the connection stays open while a handle or a
// channel opened on it exists and is closed (connection.close 200 "OK") after the last one is
// gone. A `Channel` is owned by one holder and is closed (channel.close 200 "OK", without waiting
// for close-ok) when dropped. A `Consumer` owns its channel and cancels its consumer before that
// channel closes. Acknowledgement handles do not keep a connection open.
//
// Errors: "IO error: ..." (socket, TLS, URI), "protocol error: <code> <text>" (the broker closed the
// channel or the connection), "invalid connection state: <state>", "invalid channel state: <state>",
// "the maximum number of channels for this connection has been reached".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/amqp/types.hpp"
#include "platform/error.hpp"
#include "platform/secret.hpp"

namespace platform::amqp {

namespace detail {
struct ConnectionCore;
struct ConnectionHandle;
struct ChannelCore;
struct ConsumerQueue;
}  // namespace detail

class Channel;
class Consumer;

// What connection.start-ok carries besides the client's own identification. rabbitmq-c always
// sends the locale "en_US"; the capabilities this client relies on are always added.
struct ConnectionProperties {
  std::string locale = "en_US";
  FieldTable client_properties;
};

class Connection {
 public:
  // Parses `uri`, opens TCP (and TLS for amqps, verifying the broker) and logs in. The URI carries
  // the password, so the service hands it over as a secret.
  static boost::asio::awaitable<Result<Connection>> connect(Secret uri, ConnectionProperties properties);
  static boost::asio::awaitable<Result<Connection>> connect(std::string uri, ConnectionProperties properties);

  ConnectionState state() const noexcept;
  // Opens a channel on the lowest free channel number (channel.open, then open-ok).
  boost::asio::awaitable<Result<Channel>> open_channel() const;

  // Negotiated with the broker at login.
  std::uint16_t channel_max() const noexcept;
  std::uint32_t frame_max() const noexcept;
  std::uint16_t heartbeat() const noexcept;
  // The local TCP port, which is how the broker's tools tell connections apart.
  std::uint16_t local_port() const noexcept;
  // Unique per connection within the process.
  std::uint64_t id() const noexcept;
  // The channel.open methods sent on this connection so far.
  std::uint64_t channels_opened() const noexcept;

 private:
  friend class Channel;
  explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle) : handle_(std::move(handle)) {}
  static boost::asio::awaitable<Result<Channel>> open_on(std::shared_ptr<detail::ConnectionHandle> handle);
  std::shared_ptr<detail::ConnectionHandle> handle_;
};

class Channel {
 public:
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  std::uint16_t number() const noexcept;
  ChannelState state() const noexcept;
  Connection connection() const;

  boost::asio::awaitable<Status> exchange_declare(std::string exchange, std::string type,
                                                  ExchangeDeclareOptions options, FieldTable arguments) const;
  boost::asio::awaitable<Status> exchange_delete(std::string exchange) const;
  boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string queue, QueueDeclareOptions options,
                                                               FieldTable arguments) const;
  boost::asio::awaitable<Status> queue_bind(std::string queue, std::string exchange, std::string routing_key,
                                            FieldTable arguments) const;
  // The number of messages the queue held.
  boost::asio::awaitable<Result<std::uint32_t>> queue_delete(std::string queue) const;
  boost::asio::awaitable<Status> basic_qos(std::uint16_t prefetch_count, bool global) const;
  // Puts the channel into confirm mode; needed by `basic_publish_confirmed`.
  boost::asio::awaitable<Status> confirm_select() const;

  // basic.publish, the content header and the body frames (at most frame-max minus 8 bytes
  // each); succeeds once they are written.
  boost::asio::awaitable<Status> basic_publish(std::string exchange, std::string routing_key, PublishOptions options,
                                               BasicProperties properties, std::vector<std::uint8_t> body) const;
  // The publications in list order, each as `basic_publish` sends it, handed to the connection's
  // thread as one operation; one status per publication. Fails as a whole when the channel is not
  // open or is in confirm mode.
  boost::asio::awaitable<Result<std::vector<Status>>> basic_publish_many(std::string exchange, PublishOptions options,
                                                                         BasicProperties properties,
                                                                         std::vector<Publication> publications) const;
  // As `basic_publish` on a channel in confirm mode, succeeding only on the broker's basic.ack.
  // A basic.nack, a basic.return of this publication (an error of kind Unroutable), or the loss
  // of the channel or connection before the acknowledgement fail it. Publications on one channel
  // are confirmed one at a time.
  boost::asio::awaitable<Status> basic_publish_confirmed(std::string exchange, std::string routing_key,
                                                         PublishOptions options, BasicProperties properties,
                                                         std::vector<std::uint8_t> body) const;

  // basic.consume; the consumer takes the channel over. An empty tag lets the broker choose.
  static boost::asio::awaitable<Result<Consumer>> basic_consume(Channel channel, std::string queue,
                                                                std::string consumer_tag, ConsumeOptions options,
                                                                FieldTable arguments);

 private:
  friend class Connection;
  friend class Consumer;
  Channel(std::shared_ptr<detail::ConnectionHandle> connection, std::shared_ptr<detail::ChannelCore> core);
  void release() noexcept;
  std::shared_ptr<detail::ConnectionCore> core_of() const;

  std::shared_ptr<detail::ConnectionHandle> connection_;
  std::shared_ptr<detail::ChannelCore> core_;
};

// Settles one delivery. Copyable; usable from any thread.
class Acker {
 public:
  // A handle that settles nothing: its `ack`, `reject` and `nack` fail.
  Acker() = default;
  // basic.ack, multiple off.
  boost::asio::awaitable<Status> ack() const;
  // basic.reject with requeue off: the broker drops the message, or dead-letters it where the
  // queue has a dead-letter exchange.
  boost::asio::awaitable<Status> reject() const;
  // basic.nack with requeue on, multiple off: the broker puts the message back into its queue and
  // hands it out again, marked redelivered.
  boost::asio::awaitable<Status> nack() const;
  std::uint64_t delivery_tag() const noexcept { return delivery_tag_; }
  // Whether the delivery's channel is still open, so that settling it can succeed. Turns false as
  // soon as the connection's thread learns that the channel or the connection is gone (or is
  // being closed); the broker then redelivers the message. False for a handle that settles nothing.
  bool channel_open() const noexcept;

 private:
  friend struct detail::ConnectionCore;
  Acker(std::shared_ptr<detail::ConnectionCore> connection, std::shared_ptr<detail::ChannelCore> channel,
        std::uint64_t tag)
      : connection_(std::move(connection)), channel_(std::move(channel)), delivery_tag_(tag) {}

  std::shared_ptr<detail::ConnectionCore> connection_;
  std::shared_ptr<detail::ChannelCore> channel_;
  std::uint64_t delivery_tag_ = 0;
};

struct Delivery {
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  BasicProperties properties;
  std::vector<std::uint8_t> data;
  Acker acker;
};

// The stream of a consumer's deliveries. Read by one task at a time.
class Consumer {
 public:
  Consumer(Consumer&&) noexcept;
  Consumer& operator=(Consumer&&) noexcept;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;
  // Cancels the consumer (unless the broker did) and closes its channel; the broker then takes
  // back every delivery of the channel that was not acknowledged.
  ~Consumer();

  // The next delivery; no value once the stream has ended (the broker cancelled the consumer);
  // an error when the channel or the connection failed, after which the stream has ended. The
  // error comes at once: deliveries still buffered then are dropped (the broker redelivers them).
  boost::asio::awaitable<Result<std::optional<Delivery>>> next() const;

  const std::string& tag() const noexcept { return tag_; }
  const Channel& channel() const noexcept { return channel_; }

 private:
  friend class Channel;
  Consumer(Channel channel, std::string tag, std::shared_ptr<detail::ConsumerQueue> queue);
  void cancel() noexcept;

  Channel channel_;
  std::string tag_;
  std::shared_ptr<detail::ConsumerQueue> queue_;
};

// Blocks until every connection thread of the process has ended or `timeout` passes; true when
// none is left. For tests and orderly shutdown.
bool wait_for_connection_threads(std::chrono::milliseconds timeout);
std::size_t connection_threads();

// Forgets which address of each broker host and port opened last, so the next opening tries the
// addresses in the resolver's order again. For tests.
void forget_opened_addresses();

}  // namespace platform::amqp
