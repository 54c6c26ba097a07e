// A request body from the broker, read as the consumer reads it: the UTF-8 check, the message
// reader, then the request account bytes it carries. What reads must write back and read the same.
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "fuzz_support.hpp"
#include "platform/utf8.hpp"

FUZZ_QUIET_LOGS

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using common::shared_struct::PollerMessage;
  const std::string_view body = fuzz::text(data, size);
  if (!platform::is_utf8(body)) return 0;
  auto message = PollerMessage::from_json(body);
  if (!message) return 0;
  (void)common::shared_struct::decode_request_data(message->request_account_data);

  const std::string written = message->to_json();
  auto again = PollerMessage::from_json(written);
  fuzz::check(again.has_value(), "a written message reads back");
  fuzz::check(*again == *message, "a written message reads back unchanged");
  fuzz::check(again->to_json() == written, "writing is stable");
  return 0;
}
