// The JSON parser under every answer of a node. A parsed value written back parses to itself.
#include "fuzz_support.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::json::parse(fuzz::text(data, size));
  if (!parsed) {
    fuzz::check(!parsed.error().text().empty(), "a parse failure says why");
    return 0;
  }
  const std::string written = platform::json::dump(*parsed);
  auto again = platform::json::parse(written);
  fuzz::check(again.has_value(), "written JSON parses");
  fuzz::check(*again == *parsed, "written JSON parses to the same value");
  fuzz::check(platform::json::dump(*again) == written, "writing is stable");
  (void)nlohmann::debug_form(*parsed);
  return 0;
}
