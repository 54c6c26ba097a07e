#pragma once
// The connection actor: one thread per connection owns the rabbitmq-c state and everything
// marked "actor only" below; other threads reach it only through `submit`.
#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/async/completion.hpp"

namespace platform::amqp::detail {

using async::Completion;

inline constexpr std::string_view kLogTarget = "platform::amqp";

// The system's text for `err` and its number: "<text> (os error <err>)".
std::string os_text(int err);
// rabbitmq-c's text for `status`, with the system's reason where it only says "a socket error" (or
// a TLS one): OpenSSL's queue first, then `err` (errno taken right after the call), then the
// pending error of socket `fd` when one is given.
std::string library_failure(int status, int err, int fd = -1);
Error io_error(std::string text);
Error protocol_error(std::uint16_t code, std::string_view text);
Error connection_state_error(ConnectionState state);
Error channel_state_error(ChannelState state);

// What a reply method carried that a caller may want.
struct Reply {
  std::string text;  // queue name, consumer tag
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

struct ExchangeDeclare {
  std::string exchange;
  std::string type;
  ExchangeDeclareOptions options;
  FieldTable arguments;
};
struct ExchangeDelete {
  std::string exchange;
};
struct QueueDeclare {
  std::string queue;
  QueueDeclareOptions options;
  FieldTable arguments;
};
struct QueueBind {
  std::string queue;
  std::string exchange;
  std::string routing_key;
  FieldTable arguments;
};
struct QueueDelete {
  std::string queue;
};
struct BasicQos {
  std::uint16_t prefetch_count = 0;
  bool global = false;
};
struct ConfirmSelect {};
struct BasicConsume {
  std::string queue;
  std::string tag;
  ConsumeOptions options;
  FieldTable arguments;
  std::shared_ptr<ConsumerQueue> target;  // registered under the broker's tag on consume-ok
};
using Method = std::variant<ExchangeDeclare, ExchangeDelete, QueueDeclare, QueueBind, QueueDelete, BasicQos,
                            ConfirmSelect, BasicConsume>;

// A consumer's deliveries on their way from the actor to the reading task.
struct ConsumerQueue : std::enable_shared_from_this<ConsumerQueue> {
  std::mutex mutex;
  std::deque<Delivery> items;
  bool ended = false;
  bool failed = false;  // its deliveries were dropped (the broker redelivers them)
  std::optional<Error> error;
  Completion<Result<std::optional<Delivery>>> waiter;

  void push(Delivery delivery);
  // A delivery handed to a reader that was gone: it is the oldest, so it is read first.
  void push_back_first(Delivery delivery);
  // For a reader that found nothing to read: what came meanwhile (a delivery, the end, the
  // error) goes to `reader` at once, else it waits here as the one reader.
  void take_or_wait(Completion<Result<std::optional<Delivery>>> reader);
  // Hands `delivery` to `reader` (taken from `waiter` under the lock, or a reader that found it
  // there); a hand-off that cannot reach its reader (its context has shut down, before or after)
  // puts the delivery back first in line.
  void hand_over(Completion<Result<std::optional<Delivery>>> reader, Delivery delivery);
  void end();
  void fail(const Error& error);

 private:
  void enqueue(Delivery delivery, bool first);
};

struct PendingRpc {
  amqp_method_number_t reply_id = 0;
  Completion<Result<Reply>> done;  // empty when nobody waits (basic.cancel of a dropped consumer)
  std::shared_ptr<ConsumerQueue> consumer;
};

struct PendingConfirm {
  std::uint64_t sequence = 0;
  Completion<Status> done;  // empty for a plain publication on a confirm channel
  std::optional<Error> returned;
};

struct ChannelCore;

struct OpenChannel {
  std::shared_ptr<ChannelCore> channel;
  Completion<Result<Reply>> done;
};
struct Rpc {
  std::shared_ptr<ChannelCore> channel;
  Method method;
  Completion<Result<Reply>> done;
};
struct Publish {
  std::shared_ptr<ChannelCore> channel;
  std::string exchange;
  std::string routing_key;
  PublishOptions options;
  BasicProperties properties;
  std::vector<std::uint8_t> body;
  bool confirmed = false;
  Completion<Status> done;
};
struct PublishMany {
  std::shared_ptr<ChannelCore> channel;
  std::string exchange;
  PublishOptions options;
  BasicProperties properties;
  std::vector<Publication> publications;
  Completion<Result<std::vector<Status>>> done;
};
// How a delivery is settled: basic.ack, basic.reject with requeue off, basic.nack with requeue on.
enum class Settle { Ack, Reject, Requeue };
struct Ack {
  std::shared_ptr<ChannelCore> channel;
  std::uint64_t delivery_tag = 0;
  Completion<Status> done;
  Settle how = Settle::Ack;
};
struct CancelConsumer {
  std::shared_ptr<ChannelCore> channel;
  std::string tag;
};
struct CloseChannel {
  std::shared_ptr<ChannelCore> channel;
};
struct CloseConnection {};
using Command =
    std::variant<OpenChannel, Rpc, Publish, PublishMany, Ack, CancelConsumer, CloseChannel, CloseConnection>;

// Content (header and body frames) being read after basic.deliver or basic.return.
struct Incoming {
  bool returned = false;
  std::string consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::uint16_t reply_code = 0;
  std::string reply_text;
  std::string exchange;
  std::string routing_key;
  BasicProperties properties;
  std::vector<std::uint8_t> body;
  std::uint64_t body_size = 0;
  bool have_header = false;
};

struct ChannelCore {
  std::atomic<ChannelState> state{ChannelState::Initial};
  std::atomic<std::uint16_t> number{0};

  // Actor only.
  std::deque<PendingRpc> rpcs;
  bool confirm_mode = false;
  std::uint64_t next_sequence = 1;
  std::deque<PendingConfirm> confirms;
  std::deque<Publish> waiting;  // publications on a confirm channel waiting for their turn
  std::map<std::string, std::shared_ptr<ConsumerQueue>> consumers;
  std::optional<Incoming> incoming;
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  explicit ConnectionCore(Uri uri);
  ~ConnectionCore();

  // Starts the thread, which connects and logs in, then serves the connection.
  void start(ConnectionProperties properties, Completion<Status> connected);
  // Hands a command to the actor; after the actor has stopped, the command fails at once.
  void submit(Command command);

  const Uri uri;
  const std::string redacted;
  const std::uint64_t id;
  std::atomic<ConnectionState> state{ConnectionState::Initial};
  std::atomic<std::uint16_t> channel_max{0};
  std::atomic<std::uint32_t> frame_max{0};
  std::atomic<std::uint16_t> heartbeat{0};
  std::atomic<std::uint16_t> local_port{0};
  std::atomic<std::uint64_t> channels_opened{0};

 private:
  void run(ConnectionProperties properties, Completion<Status> connected);
  Status open(const ConnectionProperties& properties);
  void serve();
  void take_commands();
  void pump();
  void wait_for_input();

  void execute(Command& command);
  void execute(OpenChannel& c);
  void execute(Rpc& c);
  void execute(Publish& c);
  void execute(PublishMany& c);
  void execute(Ack& c);
  void execute(CancelConsumer& c);
  void execute(CloseChannel& c);
  void execute(CloseConnection& c);

  void send_publication(Publish& c);
  void send_waiting(const std::shared_ptr<ChannelCore>& channel);
  bool is_current(const std::shared_ptr<ChannelCore>& channel) const;
  Status send_method(std::uint16_t channel, amqp_method_number_t id, void* method);
  Status check_write(int status);

  void handle(const amqp_frame_t& frame);
  void handle_connection_method(const amqp_method_t& method);
  void handle_channel_method(const std::shared_ptr<ChannelCore>& channel, const amqp_method_t& method);
  void handle_reply(const std::shared_ptr<ChannelCore>& channel, const amqp_method_t& method);
  void handle_confirm(const std::shared_ptr<ChannelCore>& channel, std::uint64_t tag, bool multiple, bool acked);
  void finish_content(const std::shared_ptr<ChannelCore>& channel);
  void closed_by_broker(const std::shared_ptr<ChannelCore>& channel, const Error& error);
  void fail_channel(ChannelCore& channel, ChannelState state, const Error& error);
  // The connection is gone: every channel and pending operation fails with `error`.
  void lose(ConnectionState state, const Error& error);

  // Command queue, shared with the submitting threads.
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::vector<Command> batch_;  // actor only: the commands being run
  bool signalled_ = false;
  bool stopped_ = false;
  int event_fd_ = -1;

  // Actor only.
  amqp_connection_state_t conn_ = nullptr;
  std::map<std::uint16_t, std::shared_ptr<ChannelCore>> channels_;
  bool finished_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point close_deadline_;
};

struct ConnectionHandle {
  explicit ConnectionHandle(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ~ConnectionHandle() { core->submit(CloseConnection{}); }
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  std::shared_ptr<ConnectionCore> core;
};

}  // namespace platform::amqp::detail
