// Request account bytes (from the message or from the chain), decoded by their first byte.
#include <algorithm>
#include <variant>

#include "common/request_data.hpp"
#include "fuzz_support.hpp"

FUZZ_QUIET_LOGS

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  auto decoded = common::shared_struct::decode_request_data(input);
  if (!decoded) return 0;
  (void)common::shared_struct::request_chain_id(*decoded);
  std::visit(
      [&](const auto& layout) {
        const auto& kept = layout.bytes();
        fuzz::check(std::equal(kept.begin(), kept.end(), input.begin(), input.end()),
                    "a layout keeps the bytes it was decoded from");
        (void)layout.status();
        (void)layout.chain_id();
      },
      *decoded);
  if (const auto* swap = std::get_if<common::shared_struct::SwapRequest>(&*decoded)) {
    (void)swap->user().to_string();
    (void)swap->usdc_is_input();
  }
  if (const auto* withdrawal = std::get_if<common::shared_struct::WithdrawalRequest>(&*decoded)) {
    (void)withdrawal->user().to_string();
  }
  return 0;
}
