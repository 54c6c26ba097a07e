#pragma once
// Makes the root span of a request.
#include <cstdint>
#include <string>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"

namespace common::event_factory {

struct EventFactory {
  // Copied into every span the factory makes.
  event_wrapper::EventSender event_sender;
  // This poller's service name, a MicroserviceName text.
  std::string microservice_name;
  // The worker number of this service instance.
  std::uint8_t employee_id = 0;

  // The request's root span: `span_id` is the account address followed by the request type's
  // word, so every attempt of a request gets the same id. Sends nothing.
  event_wrapper::EventWrapper create_event_from_poller_message(const shared_struct::PollerMessage& message,
                                                               const shared_struct::RequestData& request) const;
};

}  // namespace common::event_factory
