// Running the commands that other threads hand the connection: each becomes the methods and
// content frames it stands for, and what waits for a reply is recorded on its channel.
#include <amqp.h>
#include <openssl/err.h>

#include <cerrno>
#include <variant>

#include "convert.hpp"
#include "core.hpp"

namespace platform::amqp::detail {
namespace {

// Sets close_deadline_ in execute(CloseConnection). serve() leaves its loop once that deadline has
// passed while closing_, so a broker that never answers connection.close holds the thread for
// about five seconds at most.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// Statuses after which the connection cannot go on; the others fail only the operation.
bool breaks_connection(int status) {
  // Only these five statuses are reported without ending the connection: check_write then fails
  // the one operation. Any other status, a socket or TLS failure among them, goes to lose() and
  // fails every channel.
  switch (status) {
    case AMQP_STATUS_TABLE_TOO_BIG:
    case AMQP_STATUS_BAD_AMQP_DATA:
    case AMQP_STATUS_INVALID_PARAMETER:
    case AMQP_STATUS_UNKNOWN_CLASS:
    case AMQP_STATUS_UNKNOWN_METHOD: return false;
    default: return true;
  }
}

// What sending the method of an Rpc gave, and the reply that completes it.
struct Sent {
  // Comes from check_write, so a failed send may already have lost the connection by the time the
  // caller sees it.
  Status status;
  // The method id whose arrival on the channel completes the PendingRpc that execute(Rpc) records.
  amqp_method_number_t reply = 0;
};

// One encoding per method an Rpc carries; `send(id, method)` writes the method's frame.
template <typename Send>
Sent send_rpc(const ExchangeDeclare& m, Arena& arena, const Send& send) {
  // nowait stays 0 in every encoding below: each Rpc is recorded as waiting for a reply, and with
  // nowait set the broker would send none, so the caller's completion would never run.
  amqp_exchange_declare_t d{};
  d.exchange = bytes_of(m.exchange);
  d.type = bytes_of(m.type);
  d.passive = m.options.passive;
  d.durable = m.options.durable;
  d.auto_delete = m.options.auto_delete;
  d.internal = m.options.internal;
  d.nowait = 0;
  // The encoded table lives in the caller's Arena; in execute(Rpc) that Arena outlives the send,
  // which is all the encoding needs.
  d.arguments = arena.table(m.arguments);
  return {send(AMQP_EXCHANGE_DECLARE_METHOD, &d), AMQP_EXCHANGE_DECLARE_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const ExchangeDelete& m, Arena&, const Send& send) {
  // Fields left value-initialised (if_unused, nowait) are zero, so the exchange is deleted even
  // while bound and the broker answers with delete-ok.
  amqp_exchange_delete_t d{};
  d.exchange = bytes_of(m.exchange);
  return {send(AMQP_EXCHANGE_DELETE_METHOD, &d), AMQP_EXCHANGE_DELETE_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const QueueDeclare& m, Arena& arena, const Send& send) {
  amqp_queue_declare_t d{};
  d.queue = bytes_of(m.queue);
  d.passive = m.options.passive;
  d.durable = m.options.durable;
  d.exclusive = m.options.exclusive;
  d.auto_delete = m.options.auto_delete;
  d.nowait = 0;
  d.arguments = arena.table(m.arguments);
  return {send(AMQP_QUEUE_DECLARE_METHOD, &d), AMQP_QUEUE_DECLARE_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const QueueBind& m, Arena& arena, const Send& send) {
  amqp_queue_bind_t d{};
  d.queue = bytes_of(m.queue);
  d.exchange = bytes_of(m.exchange);
  d.routing_key = bytes_of(m.routing_key);
  d.nowait = 0;
  d.arguments = arena.table(m.arguments);
  return {send(AMQP_QUEUE_BIND_METHOD, &d), AMQP_QUEUE_BIND_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const QueueDelete& m, Arena&, const Send& send) {
  // if_unused and if_empty stay zero: the queue is deleted whatever it holds.
  amqp_queue_delete_t d{};
  d.queue = bytes_of(m.queue);
  return {send(AMQP_QUEUE_DELETE_METHOD, &d), AMQP_QUEUE_DELETE_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const BasicQos& m, Arena&, const Send& send) {
  amqp_basic_qos_t d{};
  // A prefetch size of 0 sets no byte limit; only the message count limits unacknowledged
  // deliveries.
  d.prefetch_size = 0;
  d.prefetch_count = m.prefetch_count;
  d.global = m.global;
  return {send(AMQP_BASIC_QOS_METHOD, &d), AMQP_BASIC_QOS_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const ConfirmSelect&, Arena&, const Send& send) {
  amqp_confirm_select_t d{};
  d.nowait = 0;
  return {send(AMQP_CONFIRM_SELECT_METHOD, &d), AMQP_CONFIRM_SELECT_OK_METHOD};
}

template <typename Send>
Sent send_rpc(const BasicConsume& m, Arena& arena, const Send& send) {
  amqp_basic_consume_t d{};
  d.queue = bytes_of(m.queue);
  // An empty tag leaves the choice to the broker; basic_consume takes the tag it keeps from the
  // reply's text, not from this field.
  d.consumer_tag = bytes_of(m.tag);
  d.no_local = m.options.no_local;
  d.no_ack = m.options.no_ack;
  d.exclusive = m.options.exclusive;
  d.nowait = 0;
  d.arguments = arena.table(m.arguments);
  return {send(AMQP_BASIC_CONSUME_METHOD, &d), AMQP_BASIC_CONSUME_OK_METHOD};
}

}  // namespace

// A channel counts only while it is Connected and is still the very object registered under its
// number. Once the number has been freed and reused by a newer open, the old ChannelCore fails the
// pointer comparison, so a late command for it never touches the new channel.
bool ConnectionCore::is_current(const std::shared_ptr<ChannelCore>& channel) const {
  if (!channel || channel->state.load() != ChannelState::Connected) return false;
  auto it = channels_.find(channel->number.load());
  return it != channels_.end() && it->second == channel;
}

Status ConnectionCore::check_write(int status) {
  if (status == AMQP_STATUS_OK) return ok();
  // Read first because library_failure, io_error and the OpenSSL calls may all change errno.
  const int err = errno;  // the write's, taken before anything else runs
  Error e = io_error(library_failure(status, err, amqp_get_sockfd(conn_)));
  // The OpenSSL queue is emptied so that a stale entry does not become the reason given for a
  // later, unrelated failure; os_reason reads the last queued error before anything else.
  ERR_clear_error();
  // Either way the failure is returned; when the connection is lost as well, every channel has
  // already been failed by lose().
  if (breaks_connection(status)) lose(ConnectionState::Error, e);
  return fail(std::move(e));
}

Status ConnectionCore::send_method(std::uint16_t channel, amqp_method_number_t id, void* method) {
  return check_write(amqp_send_method(conn_, channel, id, method));
}

void ConnectionCore::execute(Command& command) {
  std::visit([this](auto& c) { execute(c); }, command);
}

void ConnectionCore::execute(OpenChannel& c) {
  // After CloseConnection has run, closing_ is set, so no channel opens while the connection winds
  // down.
  if (state.load() != ConnectionState::Connected || closing_) {
    c.done.complete(fail(connection_state_error(state.load())));
    return;
  }
  // The lowest number that is neither open nor still waiting for its close-ok.
  std::uint32_t number = 1;
  // This relies on channels_ iterating its keys in ascending order, as its use with find and a
  // sorted walk requires. Keys {1, 2, 4}: number goes 1, then 2, then 3; entry 4 differs from 3,
  // so 3 is taken.
  for (const auto& entry : channels_) {
    if (entry.first != number) break;
    ++number;
  }
  // number is 32-bit so that, with every 16-bit number in use, it reaches 65536 instead of
  // wrapping to 0.
  if (number > channel_max.load()) {
    c.done.complete(fail("the maximum number of channels for this connection has been reached"));
    return;
  }
  const auto n = static_cast<std::uint16_t>(number);
  c.channel->number = n;
  // Registered before the send so that the open-ok can find the channel; a failed send removes it
  // again.
  channels_[n] = c.channel;
  amqp_channel_open_t open{amqp_empty_bytes};
  if (Status sent = send_method(n, AMQP_CHANNEL_OPEN_METHOD, &open); !sent) {
    channels_.erase(n);
    c.done.complete(fail(sent.error()));
    return;
  }
  // Counted when channel.open is sent; the caller's completion waits in rpcs until channel.open-ok
  // arrives.
  channels_opened.fetch_add(1, std::memory_order_relaxed);
  c.channel->rpcs.push_back(PendingRpc{AMQP_CHANNEL_OPEN_OK_METHOD, std::move(c.done), nullptr});
}

void ConnectionCore::execute(Rpc& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  ChannelCore& ch = *c.channel;
  const std::uint16_t n = ch.number;
  // Holds the encoded argument tables until send_rpc returns.
  Arena arena;
  const auto send = [this, n](amqp_method_number_t id, void* method) { return send_method(n, id, method); };
  Sent sent = std::visit([&](const auto& m) { return send_rpc(m, arena, send); }, c.method);
  if (!sent.status) {
    c.done.complete(fail(sent.status.error()));
    return;
  }
  std::shared_ptr<ConsumerQueue> consumer;
  // Only basic.consume carries a queue; it travels with the pending reply so it is at hand when
  // consume-ok arrives.
  if (const auto* consume = std::get_if<BasicConsume>(&c.method)) consumer = consume->target;
  ch.rpcs.push_back(PendingRpc{sent.reply, std::move(c.done), std::move(consumer)});
}

void ConnectionCore::execute(Publish& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  ChannelCore& ch = *c.channel;
  // A confirmed publication needs confirm mode; without it no ack would ever come to complete it.
  if (c.confirmed && !ch.confirm_mode) {
    c.done.complete(fail("the channel is not in confirm mode"));
    return;
  }
  // One publication at a time awaits its confirmation, so a basic.return (which names no
  // delivery tag) always belongs to the oldest one.
  if (ch.confirm_mode && (!ch.confirms.empty() || !ch.waiting.empty())) {
    // Parked whole, completion included; send_waiting sends it once the channel's pending
    // confirmation is settled.
    ch.waiting.push_back(std::move(c));
    return;
  }
  send_publication(c);
}

void ConnectionCore::send_publication(Publish& c) {
  ChannelCore& ch = *c.channel;
  Arena arena;
  // Properties are encoded into the Arena, and the body is only viewed, for the duration of the
  // synchronous publish call.
  const amqp_basic_properties_t properties = arena.properties(c.properties);
  const amqp_bytes_t body{c.body.size(), c.body.data()};
  const int status = amqp_basic_publish(conn_, ch.number, bytes_of(c.exchange), bytes_of(c.routing_key),
                                        c.options.mandatory, c.options.immediate, &properties, body);
  // check_write is called only on failure, to build the error and to end the connection when the
  // status requires it.
  if (status != AMQP_STATUS_OK) {
    Status written = check_write(status);
    c.done.complete(fail(written.error()));
    return;
  }
  // In confirm mode every publication takes the next sequence number, confirmed or not, so the
  // numbers keep pace with the broker's count on the channel. A confirmed publication's completion
  // moves into the pending confirmation and is answered by the broker's ack; an unconfirmed one is
  // answered as soon as it is written.
  if (ch.confirm_mode) {
    PendingConfirm pending{ch.next_sequence++, {}, std::nullopt};
    if (c.confirmed) pending.done = std::move(c.done);
    ch.confirms.push_back(std::move(pending));
  }
  c.done.complete(ok());
}

// Each publication sent in confirm mode adds a pending confirmation, which ends the loop, so one
// call sends at most one publication that was actually written. A failed write leaves confirms
// empty, and the loop moves on to the next publication unless the channel or connection has gone.
void ConnectionCore::send_waiting(const std::shared_ptr<ChannelCore>& channel) {
  ChannelCore& ch = *channel;
  while (ch.confirms.empty() && !ch.waiting.empty() && is_current(channel) && !finished_) {
    Publish next = std::move(ch.waiting.front());
    ch.waiting.pop_front();
    send_publication(next);
  }
}

void ConnectionCore::execute(PublishMany& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  // A batch neither waits behind pending confirmations nor records any, so it is refused on a
  // channel in confirm mode.
  if (c.channel->confirm_mode) {
    c.done.complete(fail("the channel is in confirm mode"));
    return;
  }
  Arena arena;
  // One set of properties, encoded once, is shared by every publication in the batch.
  const amqp_basic_properties_t properties = arena.properties(c.properties);
  std::vector<Status> statuses;
  statuses.reserve(c.publications.size());
  for (const Publication& p : c.publications) {
    // A failed write may have lost the connection; what follows then fails without a write.
    if (finished_ || !is_current(c.channel)) {
      statuses.push_back(
          fail(finished_ ? connection_state_error(state.load()) : channel_state_error(c.channel->state.load())));
      continue;
    }
    // amqp_bytes_t holds a non-const pointer, so the body's const is cast away.
    const amqp_bytes_t body{p.body.size(), const_cast<std::uint8_t*>(p.body.data())};
    const int status = amqp_basic_publish(conn_, c.channel->number, bytes_of(c.exchange), bytes_of(p.routing_key),
                                          c.options.mandatory, c.options.immediate, &properties, body);
    // The statuses follow the order of the publications. For three publications whose second write
    // breaks the connection, the result is ok, that write's IO error, then a connection-state
    // error.
    statuses.push_back(check_write(status));
  }
  c.done.complete(std::move(statuses));
}

void ConnectionCore::execute(Ack& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  const std::uint16_t n = c.channel->number;
  int status = AMQP_STATUS_OK;
  // The multiple flag is 0, so only this delivery tag is settled: Reject drops it (requeue 0),
  // while Requeue nacks it with requeue 1.
  switch (c.how) {
    case Settle::Ack: status = amqp_basic_ack(conn_, n, c.delivery_tag, 0); break;
    case Settle::Reject: status = amqp_basic_reject(conn_, n, c.delivery_tag, 0); break;
    case Settle::Requeue: status = amqp_basic_nack(conn_, n, c.delivery_tag, 0, 1); break;
  }
  c.done.complete(check_write(status));
}

void ConnectionCore::execute(CancelConsumer& c) {
  // A stale channel or unknown tag is ignored without a reply: a CancelConsumer carries no
  // completion.
  if (!is_current(c.channel)) return;
  ChannelCore& ch = *c.channel;
  auto it = ch.consumers.find(c.tag);
  if (it == ch.consumers.end()) return;  // the broker cancelled it already
  // Ending the queue first wakes a waiting next() with no delivery; deliveries already queued are
  // still handed out before the end shows.
  it->second->end();
  ch.consumers.erase(it);
  amqp_basic_cancel_t cancel{bytes_of(c.tag), 0};
  if (send_method(ch.number, AMQP_BASIC_CANCEL_METHOD, &cancel)) {
    // The cancel-ok is recorded with an empty completion, so it is consumed when it arrives
    // without anyone waiting on it.
    ch.rpcs.push_back(PendingRpc{AMQP_BASIC_CANCEL_OK_METHOD, {}, nullptr});
  }
}

void ConnectionCore::execute(CloseChannel& c) {
  if (!is_current(c.channel)) return;
  ChannelCore& ch = *c.channel;
  for (auto& [tag, queue] : ch.consumers) queue->end();
  ch.consumers.clear();
  amqp_channel_close_t close{200, bytes_of("OK"), 0, 0};
  // When the send fails, the channel is left as it was; check_write may have ended the connection
  // already.
  if (!send_method(ch.number, AMQP_CHANNEL_CLOSE_METHOD, &close)) return;
  // The number stays taken until close-ok arrives; a return being read goes on being read.
  std::optional<Incoming> returning;
  if (ch.incoming && ch.incoming->returned) returning = std::move(ch.incoming);
  // Fails the channel's replies, confirmations and parked publications with a Closing error. It
  // also clears incoming, which is why a return in progress is saved before the call and put back
  // after it.
  fail_channel(ch, ChannelState::Closing, channel_state_error(ChannelState::Closing));
  ch.incoming = std::move(returning);
}

void ConnectionCore::execute(CloseConnection&) {
  // Only the first close of a connected connection acts; later ones do nothing.
  if (closing_ || finished_ || state.load() != ConnectionState::Connected) return;
  amqp_connection_close_t close{200, bytes_of("OK"), 0, 0};
  closing_ = true;
  state = ConnectionState::Closing;
  close_deadline_ = std::chrono::steady_clock::now() + kCloseTimeout;
  const Error closing = connection_state_error(ConnectionState::Closing);
  // Channels are failed as Closed and forgotten at once, since no reply for them is awaited any
  // more.
  for (auto& [number, channel] : channels_) fail_channel(*channel, ChannelState::Closed, closing);
  channels_.clear();
  // Sent without check_write, so a failed send neither logs a lost connection nor calls lose();
  // the connection becomes Closed and finished_ ends serve's loop.
  if (amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &close) != AMQP_STATUS_OK) {
    state = ConnectionState::Closed;
    finished_ = true;
  }
}

}  // namespace platform::amqp::detail
