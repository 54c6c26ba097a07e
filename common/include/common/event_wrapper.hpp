#pragma once
// A live telemetry span: its record and a sending end of the telemetry channel.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "platform/async/channel.hpp"
#include "platform/error.hpp"

namespace common::event_wrapper {

using shared_structs::checkpoint_event_struct::EventName;
using shared_structs::checkpoint_event_struct::GenericOtelEventPayload;

// A sending end of the telemetry channel.
using EventSender = platform::async::UnboundedSender<GenericOtelEventPayload>;

// The current UTC wall-clock time in milliseconds since the Unix epoch.
std::int64_t now_utc_ms();

class EventWrapper {
 public:
  EventWrapper(GenericOtelEventPayload payload, EventSender event_sender)
      : payload_(std::move(payload)), event_sender_(std::move(event_sender)) {}

  // The span's record, never changed once the span is made.
  const GenericOtelEventPayload& payload() const noexcept { return payload_; }
  const EventSender& event_sender() const noexcept { return event_sender_; }

  // A span for one step under this one: a fresh UUID v4 `span_id`, this span's id as parent,
  // the step's name and the current time as start; everything else inherited. Sends nothing.
  EventWrapper create_child_event(EventName name) const;

  // Sends one copy of the record stamped with the current end time, `error` and the flag; never
  // waits. Fails with "channel closed" once the receiver is gone. The span stays as it was, so
  // it may be ended again (each time sends one more record).
  boost::asio::awaitable<platform::Status> end_and_send_event(std::optional<std::string> error,
                                                              bool is_trace_terminating) const;

 private:
  GenericOtelEventPayload payload_;
  EventSender event_sender_;
};

// Ends `span` as `end_and_send_event` does. Telemetry never changes a step's outcome: a record
// that cannot be sent is dropped unlogged.
boost::asio::awaitable<void> end_span(const EventWrapper& span, std::optional<std::string> error,
                                      bool is_trace_terminating = false);

}  // namespace common::event_wrapper
