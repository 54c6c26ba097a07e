// Reading the broker's frames: methods on channel 0 and on each channel, the content of
// deliveries and returns, confirmations and replies matched to what waits for them.
#include <amqp.h>
#include <openssl/err.h>

#include <cerrno>

#include <fmt/format.h>

#include "convert.hpp"
#include "core.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace platform::amqp::detail {
namespace {

// Caps one pump call at 512 frames, so a steady stream from the broker cannot keep it from
// returning; it also returns early on a time-out, a failure, or once finished_ is set.
constexpr int kFramesPerPump = 512;

// Copies the body bytes into a string unchanged, with no decoding, so the log record shows a
// non-text body as raw bytes.
std::string body_text(const std::vector<std::uint8_t>& body) {
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

// Reads what has arrived, including frames already buffered inside rabbitmq-c (which poll()
// cannot see), and gives rabbitmq-c the chance to send and check heartbeats.
void ConnectionCore::pump() {
  for (int i = 0; i < kFramesPerPump && !finished_; ++i) {
    amqp_frame_t frame;
    // A zero time-out makes the wait non-blocking: it hands over a frame that is already buffered
    // or readable, and otherwise returns AMQP_STATUS_TIMEOUT.
    timeval zero{0, 0};
    // Cleared first so that the errno read after a failure belongs to this call; library_failure
    // uses it as the system's reason.
    errno = 0;
    const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    // Nothing more to read for now. This is the normal way out of the loop.
    if (status == AMQP_STATUS_TIMEOUT) return;
    if (status != AMQP_STATUS_OK) {
      const int err = errno;
      // While our own close is under way, a failed read ends the actor as finished, and lose() is
      // never called, so no failure is reported.
      if (closing_) {
        finished_ = true;
        return;
      }
      // With the system's reason, so that a silent path (keep-alive's time-out) reads apart from
      // a reset.
      lose(ConnectionState::Error, io_error(library_failure(status, err, amqp_get_sockfd(conn_))));
      // library_failure has read OpenSSL's error queue; clearing it keeps those entries out of the
      // text of any later failure.
      ERR_clear_error();
      return;
    }
    handle(frame);
    // Released only after handle() has run, because the decoded payload lives in rabbitmq-c's
    // buffers and is read during handling.
    if (!finished_) amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
  }
}

// Whether the content in progress on `ch` is still wanted.
static bool reading(const ChannelCore& ch) {
  // A Connected channel reads all content. A Closing one keeps only a basic.return's content,
  // because handle_channel_method lets basic.return through while closing, so a batch's returns
  // still arrive after it has closed its channel.
  const ChannelState now = ch.state.load();
  return now == ChannelState::Connected || (now == ChannelState::Closing && ch.incoming && ch.incoming->returned);
}

void ConnectionCore::handle(const amqp_frame_t& frame) {
  // Channel 0 carries connection methods; any other frame type on it (a heartbeat, for one) is
  // dropped here.
  if (frame.channel == 0) {
    if (frame.frame_type == AMQP_FRAME_METHOD) handle_connection_method(frame.payload.method);
    return;
  }
  auto it = channels_.find(frame.channel);
  // Frames for a number not in channels_ are dropped, such as a channel already erased after its
  // close-ok.
  if (it == channels_.end()) return;
  // Holding a shared_ptr keeps the channel alive even when handling erases it from channels_.
  const std::shared_ptr<ChannelCore> channel = it->second;
  ChannelCore& ch = *channel;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD: handle_channel_method(channel, frame.payload.method); break;
    case AMQP_FRAME_HEADER: {
      // A header is taken only after basic.deliver or basic.return has set incoming, and only once
      // per content; a stray or repeated header is ignored.
      if (!ch.incoming || ch.incoming->have_header || !reading(ch)) return;
      Incoming& in = *ch.incoming;
      in.have_header = true;
      in.body_size = frame.payload.properties.body_size;
      if (frame.payload.properties.class_id == AMQP_BASIC_CLASS && frame.payload.properties.decoded != nullptr) {
        in.properties = properties_from(*static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded));
      }
      in.body.reserve(in.body_size);
      // An empty body has no body frames, so the content is complete at its header.
      if (in.body_size == 0) finish_content(channel);
      break;
    }
    case AMQP_FRAME_BODY: {
      // Body frames that come before a header, or on a channel no longer reading, are dropped.
      if (!ch.incoming || !ch.incoming->have_header || !reading(ch)) return;
      Incoming& in = *ch.incoming;
      const auto* bytes = static_cast<const std::uint8_t*>(frame.payload.body_fragment.bytes);
      in.body.insert(in.body.end(), bytes, bytes + frame.payload.body_fragment.len);
      // Uses >= so that a fragment overshooting the declared size still finishes. Example: with
      // body_size 300, fragments of 100 and 200 bytes finish the content on the second.
      if (in.body.size() >= in.body_size) finish_content(channel);
      break;
    }
    default: break;
  }
}

void ConnectionCore::handle_connection_method(const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
      const Error e = protocol_error(m->reply_code, text_of(m->reply_text));
      amqp_connection_close_ok_t close_ok{};
      // Close-ok is sent before the close is reported, and whether the send succeeded is not
      // checked.
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
      // Our own connection.close crossed the broker's, so the connection counts as closed cleanly
      // and lose() is not called.
      if (closing_) {
        state = ConnectionState::Closed;
        finished_ = true;
        return;
      }
      log::error(kLogTarget, "Connection to {} closed by the broker: {}", redacted, e.text());
      lose(ConnectionState::Closed, e);
      return;
    }
    // A close-ok matters only when we asked to close; at any other time it is ignored.
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
      if (closing_) {
        state = ConnectionState::Closed;
        finished_ = true;
      }
      return;
    // Blocking is only logged; nothing here holds back publications.
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      const auto* m = static_cast<const amqp_connection_blocked_t*>(method.decoded);
      log::warn(kLogTarget, "Broker blocked the connection: {}", text_of(m->reason));
      return;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD: log::warn(kLogTarget, "Broker unblocked the connection"); return;
    default: return;
  }
}

void ConnectionCore::handle_channel_method(const std::shared_ptr<ChannelCore>& channel, const amqp_method_t& method) {
  ChannelCore& ch = *channel;
  // The number is read once, so every reply sent below goes to the same channel.
  const std::uint16_t n = ch.number;
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
    const Error e = protocol_error(m->reply_code, text_of(m->reply_text));
    amqp_channel_close_ok_t close_ok{};
    // The channel fails its work only if the close-ok was written; otherwise it returns, leaving
    // the channel as it was.
    if (!send_method(n, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok)) return;
    closed_by_broker(channel, e);
    return;
  }
  if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
    // The number is freed before the channel fails. A channel already in Error keeps that state,
    // so its waiters see the error and not a plain close.
    channels_.erase(n);
    const ChannelState now = ch.state.load() == ChannelState::Error ? ChannelState::Error : ChannelState::Closed;
    fail_channel(ch, now, channel_state_error(now));
    return;
  }
  // A channel we are closing ignores everything until its close-ok, except the returns of what it
  // published just before: a batch closes its channel right after its last publication.
  if (ch.state.load() == ChannelState::Error) return;
  if (ch.state.load() == ChannelState::Closing && method.id != AMQP_BASIC_RETURN_METHOD) return;

  switch (method.id) {
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* m = static_cast<const amqp_channel_flow_t*>(method.decoded);
      // Echoes the broker's active flag back; flow control is not acted on otherwise.
      amqp_channel_flow_ok_t flow_ok{m->active};
      send_method(n, AMQP_CHANNEL_FLOW_OK_METHOD, &flow_ok);
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* m = static_cast<const amqp_basic_deliver_t*>(method.decoded);
      Incoming in;
      in.consumer_tag = text_of(m->consumer_tag);
      in.delivery_tag = m->delivery_tag;
      in.redelivered = m->redelivered != 0;
      in.exchange = text_of(m->exchange);
      in.routing_key = text_of(m->routing_key);
      // Starts a fresh content, replacing any unfinished one on this channel.
      ch.incoming = std::move(in);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const auto* m = static_cast<const amqp_basic_return_t*>(method.decoded);
      Incoming in;
      in.returned = true;
      in.reply_code = m->reply_code;
      in.reply_text = text_of(m->reply_text);
      in.exchange = text_of(m->exchange);
      in.routing_key = text_of(m->routing_key);
      ch.incoming = std::move(in);
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_ack_t*>(method.decoded);
      handle_confirm(channel, m->delivery_tag, m->multiple != 0, true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_nack_t*>(method.decoded);
      handle_confirm(channel, m->delivery_tag, m->multiple != 0, false);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended the consumer (its queue was deleted, for one).
      const auto* m = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      const std::string tag = text_of(m->consumer_tag);
      // The reader of a consumer cancelled by the broker sees the end of its deliveries, and the
      // tag is forgotten.
      if (auto it = ch.consumers.find(tag); it != ch.consumers.end()) {
        it->second->end();
        ch.consumers.erase(it);
      }
      if (!m->nowait) {
        // bytes_of points into tag, which lives until send_method returns.
        amqp_basic_cancel_ok_t cancel_ok{bytes_of(tag)};
        send_method(n, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok);
      }
      return;
    }
    // Any other method is taken as a reply to the oldest pending RPC.
    default: handle_reply(channel, method); return;
  }
}

void ConnectionCore::handle_reply(const std::shared_ptr<ChannelCore>& channel, const amqp_method_t& method) {
  ChannelCore& ch = *channel;
  // Replies are matched strictly in request order. A mismatch is logged and dropped, and the
  // pending RPC stays queued.
  if (ch.rpcs.empty() || ch.rpcs.front().reply_id != method.id) {
    log::error(kLogTarget, "Unexpected method {:#010x} on channel {} of {}", method.id, ch.number.load(), redacted);
    return;
  }
  PendingRpc pending = std::move(ch.rpcs.front());
  ch.rpcs.pop_front();
  Reply reply;
  switch (method.id) {
    case AMQP_CHANNEL_OPEN_OK_METHOD: ch.state = ChannelState::Connected; break;
    case AMQP_QUEUE_DECLARE_OK_METHOD: {
      const auto* m = static_cast<const amqp_queue_declare_ok_t*>(method.decoded);
      reply.text = text_of(m->queue);
      reply.first = m->message_count;
      reply.second = m->consumer_count;
      break;
    }
    case AMQP_QUEUE_DELETE_OK_METHOD:
      reply.first = static_cast<const amqp_queue_delete_ok_t*>(method.decoded)->message_count;
      break;
    case AMQP_BASIC_CONSUME_OK_METHOD: {
      reply.text = text_of(static_cast<const amqp_basic_consume_ok_t*>(method.decoded)->consumer_tag);
      // The consumer is registered under the tag the broker sent back, which is the one its
      // deliveries will carry.
      if (pending.consumer) ch.consumers[reply.text] = pending.consumer;
      break;
    }
    case AMQP_CONFIRM_SELECT_OK_METHOD: ch.confirm_mode = true; break;
    default: break;
  }
  if (method.id == AMQP_CHANNEL_OPEN_OK_METHOD) {
    // Nobody has the channel when its opener is gone (its context shut down): it is closed.
    pending.done.complete(std::move(reply), [self = shared_from_this(), channel](const Result<Reply>&) {
      self->submit(CloseChannel{channel});
    });
    return;
  }
  pending.done.complete(std::move(reply));
}

void ConnectionCore::handle_confirm(const std::shared_ptr<ChannelCore>& channel, std::uint64_t tag, bool multiple,
                                    bool acked) {
  ChannelCore& ch = *channel;
  // Confirms are in ascending sequence order, so the walk stops at the first entry past tag.
  // Example: pending 3, 4, 5 and an ack of 4 with multiple set complete 3 and 4; without multiple
  // only 4 completes.
  for (auto it = ch.confirms.begin(); it != ch.confirms.end();) {
    if (it->sequence > tag) break;
    if (!multiple && it->sequence != tag) {
      ++it;
      continue;
    }
    if (!acked) {
      it->done.complete(fail("publication not confirmed: the broker refused it (basic.nack)"));
    } else if (it->returned) {
      it->done.complete(fail(*it->returned));
    } else {
      it->done.complete(ok());
    }
    it = ch.confirms.erase(it);
  }
  // Removing confirms makes room, so publications held in waiting get their turn.
  send_waiting(channel);
}

void ConnectionCore::finish_content(const std::shared_ptr<ChannelCore>& channel) {
  ChannelCore& ch = *channel;
  // The content is moved out and incoming cleared before it is used, so the next basic.deliver or
  // basic.return starts from empty.
  Incoming in = std::move(*ch.incoming);
  ch.incoming.reset();
  if (!in.returned) {
    auto it = ch.consumers.find(in.consumer_tag);
    if (it == ch.consumers.end()) return;  // cancelled meanwhile; the broker takes it back on close
    it->second->push(Delivery{in.delivery_tag, in.redelivered, std::move(in.exchange), std::move(in.routing_key),
                              std::move(in.properties), std::move(in.body),
                              Acker(shared_from_this(), channel, in.delivery_tag)});
    return;
  }
  const std::string message = DebugRecord("BasicReturnMessage")
                                  .field("reply_code", in.reply_code)
                                  .field("reply_text", in.reply_text)
                                  .field("exchange", in.exchange)
                                  .field("routing_key", in.routing_key)
                                  .raw_field("properties", debug_form(in.properties))
                                  .field("data", body_text(in.body))
                                  .finish();
  log::write(log::Level::Warn, kLogTarget, "Server returned us a message", {log::Field{"message", message}});
  // The return is recorded on the oldest unconfirmed publication, unless that one already carries
  // a return; the broker's later ack then fails it.
  if (ch.confirm_mode && !ch.confirms.empty() && !ch.confirms.front().returned) {
    ch.confirms.front().returned =
        Error(fmt::format("publication not confirmed: the broker returned it: {} {}", in.reply_code, in.reply_text))
            .with_kind(Error::Kind::Unroutable);
  }
}

void ConnectionCore::closed_by_broker(const std::shared_ptr<ChannelCore>& channel, const Error& error) {
  ChannelCore& ch = *channel;
  // True when our channel.close crossed the broker's.
  const bool closing_ourselves = ch.state.load() == ChannelState::Closing;
  if (!closing_ourselves) {
    log::error(kLogTarget, "Channel {} of {} closed by the broker: {}", ch.number.load(), redacted, error.text());
  }
  // Each consumer's reader gets the error, and its unacked deliveries are left for the broker to
  // take back.
  for (auto& [tag, queue] : ch.consumers) queue->fail(error);
  ch.consumers.clear();
  fail_channel(ch, ChannelState::Error, error);
  // Both sides closing at once: our close-ok is still to come, so the number stays taken.
  if (!closing_ourselves) channels_.erase(ch.number);
}

}  // namespace platform::amqp::detail
