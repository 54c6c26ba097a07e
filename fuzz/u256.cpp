// Decimal amounts (a Sui event's output amount). A value that reads is written as its digits
// without sign or leading zeros, and reads back.
#include "fuzz_support.hpp"
#include "orvane_cross_chain_primitives/types/u256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane_cross_chain_primitives::types::u256::U256;
  const std::string_view text = fuzz::text(data, size);
  auto value = U256::from_dec_str(text);
  if (!value) return 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string written = value->to_string();
  fuzz::check(written == digits, "an amount is written as its digits");
  auto again = U256::from_dec_str(written);
  fuzz::check(again.has_value() && *again == *value, "a written amount reads back");
  fuzz::check(U256::from_halves(value->low(), value->high()) == *value, "the halves make the value");
  (void)orvane_cross_chain_primitives::types::u256::debug_form(*value);
  return 0;
}
