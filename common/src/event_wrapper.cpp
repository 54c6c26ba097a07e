/*
 * Keeps checkpoint event spans: a wrapper holds a payload and a sender. A child copies the
 * parent's payload under a fresh random span id and takes the parent's span id as its parent.
 * Ending a span stamps the end time, error and trace-terminating flag on a copy of the payload and
 * sends that copy, so the wrapper itself is never changed and may be ended again.
 */
#include "common/event_wrapper.hpp"

#include <chrono>
#include <utility>

#include "platform/codec/random.hpp"

namespace common::event_wrapper {
namespace {

// Takes everything by value so the operation holds no reference to the span it came from.
boost::asio::awaitable<platform::Status> send_stamped(GenericOtelEventPayload record, EventSender sender,
                                                      std::optional<std::string> error, bool is_trace_terminating) {
  // The end time is taken when the awaitable is first awaited, not when end_and_send_event was
  // called.
  record.ended_at_ms = now_utc_ms();
  record.error = std::move(error);
  record.is_trace_terminating = is_trace_terminating;
  co_return sender.send(std::move(record));
}

}  // namespace

// Wall-clock milliseconds since the Unix epoch, used for both start and end stamps.
std::int64_t now_utc_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

EventWrapper EventWrapper::create_child_event(EventName name) const {
  // Every other field is inherited from the parent, including the attributes and the
  // trace-terminating flag.
  GenericOtelEventPayload child = payload_;
  child.parent_span_id = payload_.span_id;
  child.span_id = platform::codec::uuid_v4();
  child.name = shared_structs::checkpoint_event_struct::to_string(name);
  child.started_at_ms = now_utc_ms();
  return EventWrapper(std::move(child), event_sender_);
}

boost::asio::awaitable<platform::Status> EventWrapper::end_and_send_event(std::optional<std::string> error,
                                                                          bool is_trace_terminating) const {
  return send_stamped(payload_, event_sender_, std::move(error), is_trace_terminating);
}

boost::asio::awaitable<void> end_span(const EventWrapper& span, std::optional<std::string> error,
                                      bool is_trace_terminating) {
  // The send's status is discarded, so a failed send never reaches the caller.
  auto sending = span.end_and_send_event(std::move(error), is_trace_terminating);
  (void)co_await std::move(sending);
}

}  // namespace common::event_wrapper
