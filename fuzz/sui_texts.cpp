// Texts in a Sui answer that are parsed further: addresses and Move struct types. Canonical forms
// are fixed points.
#include "fuzz_support.hpp"
#include "tolm_poller/sui_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sui = tolm_poller::sui_client;
  const std::string_view text = fuzz::text(data, size);
  if (auto address = sui::parse_address(text)) {
    const std::string canonical = sui::canonical_address(*address);
    auto again = sui::parse_address(canonical);
    fuzz::check(again.has_value() && *again == *address, "a canonical address reads back");
  }
  if (auto type = sui::canonical_struct_type(text)) {
    auto again = sui::canonical_struct_type(*type);
    fuzz::check(again.has_value() && *again == *type, "a canonical type is its own canonical form");
  }
  return 0;
}
