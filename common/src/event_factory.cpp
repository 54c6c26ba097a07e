/*
 * Builds the root span of a request's trace from a poller message. The message's outside texts are
 * quoted and cut, packed into attributes serialised to JSON, and wrapped with the factory's event
 * sender into an EventWrapper. The root span id is the quoted request account address followed by
 * the request type's text. The span has no parent, starts at the message's absolute start time and
 * is marked as ending the trace.
 */
#include "common/event_factory.hpp"

#include "platform/utf8.hpp"

namespace common::event_factory {
namespace {

namespace ces = shared_structs::checkpoint_event_struct;
using transaction_execution_struct::TransactionExecutionRequestType;

// Maps each request type to its root event name. Sweep breaks out of the switch, so it and any
// value outside the enumerators fall through to SweepRequested.
ces::EventName root_name(TransactionExecutionRequestType type) {
  switch (type) {
    case TransactionExecutionRequestType::Swap: return ces::EventName::SwapRequested;
    case TransactionExecutionRequestType::Withdrawal: return ces::EventName::WithdrawalRequested;
    case TransactionExecutionRequestType::Claim: return ces::EventName::ClaimRequested;
    case TransactionExecutionRequestType::Sweep: break;
  }
  return ces::EventName::SweepRequested;
}

}  // namespace

event_wrapper::EventWrapper EventFactory::create_event_from_poller_message(
    const shared_struct::PollerMessage& message, const shared_struct::RequestData& request) const {
  // The message's texts are quoted by the rule for outside values: every span of the request
  // carries them.
  const auto cut = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    // An absent text stays absent rather than being quoted.
    if (!text) return std::nullopt;
    return platform::quote_cut(*text);
  };
  ces::MinimalDuvuziZedodiEventAttributes attributes{
      .request_account_address = platform::quote_cut(message.request_account_address),
      // The intents follow the request types case for case.
      .intent = static_cast<ces::EventIntent>(static_cast<std::uint8_t>(message.type)),
      .done_by = microservice_name,
      .employee_id = employee_id,
      .orvane_tx_hash = cut(message.orvane_transaction_hash),
      .external_chain_tx_hash = platform::quote_cut(message.transaction_hash),
      .external_chain_id = shared_struct::request_chain_id(request),
  };
  // ended_at_ms starts at 0; the wrapper stamps the real end time when the span is sent.
  ces::GenericOtelEventPayload payload{
      .event_payload_publishing_source = ces::EventPayloadPublishingSource::DuvuziZedodi,
      .span_id =
          platform::quote_cut(message.request_account_address) + transaction_execution_struct::to_string(message.type),
      .parent_span_id = std::nullopt,
      .started_at_ms = message.absolute_start_time_ms,
      .ended_at_ms = 0,
      .name = ces::to_string(root_name(message.type)),
      .error = std::nullopt,
      .is_trace_terminating = true,
      .attributes = attributes.to_json(),
  };
  // The payload is moved into the wrapper, which derives child spans from it.
  return event_wrapper::EventWrapper(std::move(payload), event_sender);
}

}  // namespace common::event_factory
