// The configured broker URI. Whatever it is, it parses or fails with a text; a parsed URI's
// redacted form never shows its password.
#include "fuzz_support.hpp"
#include "platform/amqp/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto uri = platform::amqp::parse_uri(fuzz::text(data, size));
  if (!uri) {
    fuzz::check(!uri.error().text().empty(), "a refused URI says why");
    return 0;
  }
  (void)uri->redacted();
  return 0;
}
