// The handles that tasks use; each operation becomes a command for the connection's thread.
#include "platform/amqp/connection.hpp"

#include <utility>

#include "core.hpp"

namespace platform::amqp {
namespace {

using detail::ChannelCore;
using detail::ConnectionCore;
using detail::Reply;

// An AMQP short string carries its length in one octet, so anything over 255 bytes is refused
// here, before the connection thread sees it. A 256-byte queue name gives "the queue name is
// longer than 255 bytes".
Status check_short(std::string_view what, std::string_view value) {
  if (value.size() > 255) return failf("the {} is longer than 255 bytes", what);
  return ok();
}

// Lets functions that return an awaitable without being coroutines hand back a result that is
// already decided.
boost::asio::awaitable<Status> finished(Status s) { co_return s; }

boost::asio::awaitable<Result<Reply>> call(std::shared_ptr<ConnectionCore> connection,
                                           std::shared_ptr<ChannelCore> channel, detail::Method method) {
  if (!connection || !channel) co_return fail(detail::channel_state_error(ChannelState::Closed));
  // A quick check only: the channel may close before the command runs, and the thread checks again
  // with is_current.
  if (const ChannelState now = channel->state.load(); now != ChannelState::Connected) {
    co_return fail(detail::channel_state_error(now));
  }
  // The submitted command carries the completion; the connection thread completes it when the
  // reply arrives or when the channel or connection fails.
  auto op = async::suspend_with<Result<Reply>>(
      [connection, channel, method = std::move(method)](async::Completion<Result<Reply>> done) mutable {
        connection->submit(detail::Rpc{std::move(channel), std::move(method), std::move(done)});
      });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Status> call_status(std::shared_ptr<ConnectionCore> connection,
                                           std::shared_ptr<ChannelCore> channel, detail::Method method) {
  auto op = call(std::move(connection), std::move(channel), std::move(method));
  Result<Reply> reply = co_await std::move(op);
  if (!reply) co_return fail(reply.error());
  co_return ok();
}

boost::asio::awaitable<Status> publish(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<ChannelCore> channel,
                                       detail::Publish command) {
  if (Status s = check_short("exchange name", command.exchange); !s) co_return s;
  if (Status s = check_short("routing key", command.routing_key); !s) co_return s;
  if (!connection || !channel) co_return fail(detail::channel_state_error(ChannelState::Closed));
  if (const ChannelState now = channel->state.load(); now != ChannelState::Connected) {
    co_return fail(detail::channel_state_error(now));
  }
  // publication() leaves the channel empty; it is filled in only after the checks above pass.
  command.channel = channel;
  auto op =
      async::suspend_with<Status>([connection, command = std::move(command)](async::Completion<Status> done) mutable {
        command.done = std::move(done);
        connection->submit(std::move(command));
      });
  co_return co_await std::move(op);
}

// The command for one publication; `confirmed`: it waits for the broker's ack.
detail::Publish publication(std::string exchange, std::string routing_key, PublishOptions options,
                            BasicProperties properties, std::vector<std::uint8_t> body, bool confirmed) {
  // The completion is left empty here and moved in by the suspend lambda just before submit.
  return detail::Publish{
      nullptr, std::move(exchange), std::move(routing_key), options, std::move(properties), std::move(body), confirmed,
      {}};
}

boost::asio::awaitable<Result<std::vector<Status>>> publish_many(std::shared_ptr<ConnectionCore> connection,
                                                                 std::shared_ptr<ChannelCore> channel,
                                                                 detail::PublishMany command) {
  // One name that is too long fails the whole batch before any publication is sent.
  if (Status s = check_short("exchange name", command.exchange); !s) co_return fail(s.error());
  for (const Publication& p : command.publications) {
    if (Status s = check_short("routing key", p.routing_key); !s) co_return fail(s.error());
  }
  if (!connection || !channel) co_return fail(detail::channel_state_error(ChannelState::Closed));
  if (const ChannelState now = channel->state.load(); now != ChannelState::Connected) {
    co_return fail(detail::channel_state_error(now));
  }
  // An empty batch is answered at once, without a round trip through the connection thread.
  if (command.publications.empty()) co_return std::vector<Status>{};
  command.channel = channel;
  auto op = async::suspend_with<Result<std::vector<Status>>>(
      [connection, command = std::move(command)](async::Completion<Result<std::vector<Status>>> done) mutable {
        command.done = std::move(done);
        connection->submit(std::move(command));
      });
  co_return co_await std::move(op);
}

boost::asio::awaitable<Status> ack_on(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<ChannelCore> channel,
                                      std::uint64_t tag, detail::Settle how) {
  // A missing handle means the delivery was never tied to a channel and connection, so it cannot
  // be settled.
  if (!connection || !channel) co_return fail("this delivery has no acknowledgement handle");
  if (const ChannelState now = channel->state.load(); now != ChannelState::Connected) {
    co_return fail(detail::channel_state_error(now));
  }
  auto op = async::suspend_with<Status>([connection, channel, tag, how](async::Completion<Status> done) mutable {
    connection->submit(detail::Ack{std::move(channel), tag, std::move(done), how});
  });
  co_return co_await std::move(op);
}

using NextResult = Result<std::optional<Delivery>>;

// Taken under the queue's lock: what the reader gets now, if anything.
std::optional<NextResult> ready_locked(detail::ConsumerQueue& q) {
  // Queued deliveries come first, then a stored error, then the end. After end() with two queued
  // deliveries, a reader gets both and then an empty optional. The error is handed out only once:
  // reset here, later reads see ended and get an empty optional.
  if (!q.items.empty()) {
    Delivery d = std::move(q.items.front());
    q.items.pop_front();
    return NextResult(std::optional<Delivery>(std::move(d)));
  }
  if (q.error) {
    Error e = std::move(*q.error);
    q.error.reset();
    return NextResult(fail(std::move(e)));
  }
  if (q.ended) return NextResult(std::optional<Delivery>());
  return std::nullopt;
}

boost::asio::awaitable<NextResult> next_on(std::shared_ptr<detail::ConsumerQueue> queue) {
  // A consumer without a queue reads as already ended.
  if (!queue) co_return std::optional<Delivery>();
  {
    // A fast path under the lock. When nothing is ready, take_or_wait checks again, because a
    // delivery may arrive between the two locks.
    std::lock_guard lock(queue->mutex);
    if (auto now = ready_locked(*queue)) co_return std::move(*now);
  }
  auto op = async::suspend_with<NextResult>(
      [queue](async::Completion<NextResult> done) mutable { queue->take_or_wait(std::move(done)); });
  co_return co_await std::move(op);
}

}  // namespace

namespace detail {

void ConsumerQueue::take_or_wait(Completion<NextResult> reader) {
  std::optional<NextResult> now;
  {
    std::lock_guard lock(mutex);
    // Only one reader may wait at a time; a second concurrent next() fails instead of replacing
    // the first.
    if (waiter) {
      now = NextResult(platform::fail("another task is already reading this consumer"));
    } else {
      now = ready_locked(*this);
      if (!now) {
        waiter = std::move(reader);
        return;
      }
    }
  }
  // A delivery taken here is given back when the reader's context is gone, as every hand-off does.
  if (*now && **now) {
    // now is an optional Result holding an optional Delivery, so three dereferences reach the
    // delivery itself.
    Delivery delivery = std::move(***now);
    hand_over(std::move(reader), std::move(delivery));
    return;
  }
  reader.complete(std::move(*now));
}

}  // namespace detail

boost::asio::awaitable<Result<Connection>> Connection::connect(std::string uri, ConnectionProperties properties) {
  // The text goes into a Secret at once, which clears its bytes when destroyed.
  return connect(Secret(std::move(uri)), std::move(properties));
}

boost::asio::awaitable<Result<Connection>> Connection::connect(Secret uri, ConnectionProperties properties) {
  Result<Uri> parsed = parse_uri(uri.expose());
  // A URI that does not parse is reported as an IO error carrying the parser's text.
  if (!parsed) co_return fail(detail::io_error(parsed.error().text()));
  auto core = std::make_shared<ConnectionCore>(std::move(*parsed));
  auto op =
      async::suspend_with<Status>([core, properties = std::move(properties)](async::Completion<Status> done) mutable {
        // start() launches the connection thread, which completes done once the connection is open
        // or has failed.
        core->start(std::move(properties), std::move(done));
      });
  Status connected = co_await std::move(op);
  if (!connected) co_return fail(connected.error());
  co_return Connection(std::make_shared<detail::ConnectionHandle>(std::move(core)));
}

// These getters read atomics written by the connection thread; none of them waits for it.
ConnectionState Connection::state() const noexcept { return handle_->core->state.load(); }
std::uint16_t Connection::channel_max() const noexcept { return handle_->core->channel_max.load(); }
std::uint32_t Connection::frame_max() const noexcept { return handle_->core->frame_max.load(); }
std::uint16_t Connection::heartbeat() const noexcept { return handle_->core->heartbeat.load(); }
std::uint16_t Connection::local_port() const noexcept { return handle_->core->local_port.load(); }
std::uint64_t Connection::id() const noexcept { return handle_->core->id; }
std::uint64_t Connection::channels_opened() const noexcept { return handle_->core->channels_opened.load(); }

boost::asio::awaitable<Result<Channel>> Connection::open_channel() const { return open_on(handle_); }

// Static and taking the handle, so the resulting Channel keeps the connection handle, and with it
// the core, alive.
boost::asio::awaitable<Result<Channel>> Connection::open_on(std::shared_ptr<detail::ConnectionHandle> handle) {
  auto core = handle->core;
  if (const ConnectionState now = core->state.load(); now != ConnectionState::Connected) {
    co_return fail(detail::connection_state_error(now));
  }
  // The channel's number is chosen on the connection thread, in execute(OpenChannel).
  auto channel = std::make_shared<ChannelCore>();
  auto op = async::suspend_with<Result<Reply>>([core, channel](async::Completion<Result<Reply>> done) mutable {
    core->submit(detail::OpenChannel{std::move(channel), std::move(done)});
  });
  Result<Reply> opened = co_await std::move(op);
  if (!opened) co_return fail(opened.error());
  co_return Channel(std::move(handle), std::move(channel));
}

Channel::Channel(std::shared_ptr<detail::ConnectionHandle> connection, std::shared_ptr<ChannelCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

// The source is left empty, so its destructor submits no close.
Channel::Channel(Channel&& other) noexcept : connection_(std::move(other.connection_)), core_(std::move(other.core_)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    // The channel held until now is closed before this one takes the other's.
    release();
    connection_ = std::move(other.connection_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Channel::~Channel() { release(); }

// Queues the close and returns without waiting; afterwards the object is empty, so a second call
// does nothing.
void Channel::release() noexcept {
  if (core_ && connection_) {
    try {
      connection_->core->submit(detail::CloseChannel{core_});
    } catch (...) {
      // Out of memory while queueing the close: the connection's end closes the channel too.
    }
  }
  core_.reset();
  connection_.reset();
}

std::shared_ptr<ConnectionCore> Channel::core_of() const { return connection_ ? connection_->core : nullptr; }

// A moved-from or released channel reports number 0 and state Closed.
std::uint16_t Channel::number() const noexcept { return core_ ? core_->number.load() : 0; }
ChannelState Channel::state() const noexcept { return core_ ? core_->state.load() : ChannelState::Closed; }
Connection Channel::connection() const { return Connection(connection_); }

boost::asio::awaitable<Status> Channel::exchange_declare(std::string exchange, std::string type,
                                                         ExchangeDeclareOptions options, FieldTable arguments) const {
  // Not a coroutine itself: it returns either a ready failure or the awaitable from call_status,
  // with every argument moved into the method.
  if (Status s = check_short("exchange name", exchange); !s) return finished(std::move(s));
  if (Status s = check_short("exchange type", type); !s) return finished(std::move(s));
  return call_status(core_of(), core_,
                     detail::ExchangeDeclare{std::move(exchange), std::move(type), options, std::move(arguments)});
}

boost::asio::awaitable<Status> Channel::exchange_delete(std::string exchange) const {
  return call_status(core_of(), core_, detail::ExchangeDelete{std::move(exchange)});
}

boost::asio::awaitable<Result<QueueDeclareOk>> Channel::queue_declare(std::string queue, QueueDeclareOptions options,
                                                                      FieldTable arguments) const {
  // The captureless lambda takes its values as parameters, so they live in the coroutine frame;
  // captures would sit in the temporary lambda, which dies once this statement ends.
  return [](std::shared_ptr<ConnectionCore> connection, std::shared_ptr<ChannelCore> channel,
            detail::QueueDeclare method) -> boost::asio::awaitable<Result<QueueDeclareOk>> {
    if (Status s = check_short("queue name", method.queue); !s) co_return fail(s.error());
    auto op = call(std::move(connection), std::move(channel), std::move(method));
    Result<Reply> reply = co_await std::move(op);
    if (!reply) co_return fail(reply.error());
    co_return QueueDeclareOk{std::move(reply->text), reply->first, reply->second};
  }(core_of(), core_, detail::QueueDeclare{std::move(queue), options, std::move(arguments)});
}

boost::asio::awaitable<Status> Channel::queue_bind(std::string queue, std::string exchange, std::string routing_key,
                                                   FieldTable arguments) const {
  // Each pair holds views of the parameters, which are checked before being moved into the method
  // below.
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"queue name", queue},
                             {"exchange name", exchange},
                             {"routing key", routing_key}}) {
    if (Status s = check_short(what, value); !s) return finished(std::move(s));
  }
  return call_status(
      core_of(), core_,
      detail::QueueBind{std::move(queue), std::move(exchange), std::move(routing_key), std::move(arguments)});
}

boost::asio::awaitable<Result<std::uint32_t>> Channel::queue_delete(std::string queue) const {
  return [](std::shared_ptr<ConnectionCore> connection, std::shared_ptr<ChannelCore> channel,
            detail::QueueDelete method) -> boost::asio::awaitable<Result<std::uint32_t>> {
    auto op = call(std::move(connection), std::move(channel), std::move(method));
    Result<Reply> reply = co_await std::move(op);
    if (!reply) co_return fail(reply.error());
    co_return reply->first;
  }(core_of(), core_, detail::QueueDelete{std::move(queue)});
}

boost::asio::awaitable<Status> Channel::basic_qos(std::uint16_t prefetch_count, bool global) const {
  return call_status(core_of(), core_, detail::BasicQos{prefetch_count, global});
}

boost::asio::awaitable<Status> Channel::confirm_select() const {
  return call_status(core_of(), core_, detail::ConfirmSelect{});
}

boost::asio::awaitable<Status> Channel::basic_publish(std::string exchange, std::string routing_key,
                                                      PublishOptions options, BasicProperties properties,
                                                      std::vector<std::uint8_t> body) const {
  return publish(
      core_of(), core_,
      publication(std::move(exchange), std::move(routing_key), options, std::move(properties), std::move(body), false));
}

boost::asio::awaitable<Result<std::vector<Status>>> Channel::basic_publish_many(
    std::string exchange, PublishOptions options, BasicProperties properties,
    std::vector<Publication> publications) const {
  // The channel and completion are left empty here; publish_many fills them after its checks.
  return publish_many(
      core_of(), core_,
      detail::PublishMany{nullptr, std::move(exchange), options, std::move(properties), std::move(publications), {}});
}

boost::asio::awaitable<Status> Channel::basic_publish_confirmed(std::string exchange, std::string routing_key,
                                                                PublishOptions options, BasicProperties properties,
                                                                std::vector<std::uint8_t> body) const {
  return publish(
      core_of(), core_,
      publication(std::move(exchange), std::move(routing_key), options, std::move(properties), std::move(body), true));
}

// Takes the Channel by value, so the Consumer owns it and closes it when cancelled.
boost::asio::awaitable<Result<Consumer>> Channel::basic_consume(Channel channel, std::string queue,
                                                                std::string consumer_tag, ConsumeOptions options,
                                                                FieldTable arguments) {
  if (Status s = check_short("queue name", queue); !s) co_return fail(s.error());
  if (Status s = check_short("consumer tag", consumer_tag); !s) co_return fail(s.error());
  if (!channel.core_) co_return fail(detail::channel_state_error(ChannelState::Closed));
  // The queue exists before basic.consume is sent, so it travels with the pending reply and is
  // there for the first deliveries.
  auto target = std::make_shared<detail::ConsumerQueue>();
  auto op =
      call(channel.connection_->core, channel.core_,
           detail::BasicConsume{std::move(queue), std::move(consumer_tag), options, std::move(arguments), target});
  Result<Reply> reply = co_await std::move(op);
  if (!reply) co_return fail(reply.error());
  // The tag kept is the one in the reply's text, the broker's choice when the given tag was empty.
  co_return Consumer(std::move(channel), std::move(reply->text), std::move(target));
}

boost::asio::awaitable<Status> Acker::ack() const {
  return ack_on(connection_, channel_, delivery_tag_, detail::Settle::Ack);
}
boost::asio::awaitable<Status> Acker::reject() const {
  return ack_on(connection_, channel_, delivery_tag_, detail::Settle::Reject);
}
boost::asio::awaitable<Status> Acker::nack() const {
  return ack_on(connection_, channel_, delivery_tag_, detail::Settle::Requeue);
}
// Reports state only; the channel may still close before an ack submitted now runs.
bool Acker::channel_open() const noexcept {
  return connection_ && channel_ && channel_->state.load() == ChannelState::Connected;
}

Consumer::Consumer(Channel channel, std::string tag, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), tag_(std::move(tag)), queue_(std::move(queue)) {}

Consumer::Consumer(Consumer&& other) noexcept
    : channel_(std::move(other.channel_)), tag_(std::move(other.tag_)), queue_(std::move(other.queue_)) {}

Consumer& Consumer::operator=(Consumer&& other) noexcept {
  if (this != &other) {
    // The consumer held until now is cancelled, and its channel released, before this one takes
    // the other's.
    cancel();
    channel_ = std::move(other.channel_);
    tag_ = std::move(other.tag_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Consumer::~Consumer() { cancel(); }

void Consumer::cancel() noexcept {
  if (channel_.core_ && channel_.connection_) {
    try {
      // Queued before the channel's close, so basic.cancel goes out first.
      channel_.connection_->core->submit(detail::CancelConsumer{channel_.core_, tag_});
    } catch (...) {}
  }
  channel_.release();
  queue_.reset();
}

boost::asio::awaitable<Result<std::optional<Delivery>>> Consumer::next() const { return next_on(queue_); }

}  // namespace platform::amqp
