// A Sui node's answer to "sui_getTransactionBlock" (or to the discovery probe), read as the chain
// logic reads it.
#include "fuzz_support.hpp"
#include "orvane_cross_chain_primitives/types/u256.hpp"
#include "tolm_poller/sui_client.hpp"

FUZZ_QUIET_LOGS

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sui = tolm_poller::sui_client;
  auto result = sui::read_answer(fuzz::text(data, size));
  if (!result) return 0;
  auto block = sui::read_transaction_block(*result);
  if (!block) {
    (void)block.error().detailed();
    return 0;
  }
  if (!block->events) return 0;
  for (const auto& event : *block->events) {
    auto again = sui::canonical_struct_type(event.type);
    fuzz::check(again.has_value() && *again == event.type, "a canonical type is its own canonical form");
    if (!event.parsed_json.is_object()) continue;
    auto amount = event.parsed_json.find("output_amount");
    if (amount != event.parsed_json.end() && amount->is_string()) {
      (void)orvane_cross_chain_primitives::types::u256::U256::from_dec_str(amount->get<std::string>());
    }
  }
  return 0;
}
