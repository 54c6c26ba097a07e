// Transaction and instruction errors in their externally tagged JSON: what reads writes back
// and reads the same.
#include "fuzz_support.hpp"
#include "orvane_instruction/error.hpp"
#include "orvane_transaction_error/transaction_error.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane_instruction::error::InstructionError;
  using orvane_transaction_error::TransactionError;
  auto parsed = platform::json::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  for (const auto ctx : {platform::json::Context::direct(), platform::json::Context::aside()}) {
    if (auto error = TransactionError::from_json(*parsed, ctx)) {
      (void)error->to_string();
      (void)orvane_transaction_error::debug_form(*error);
      auto again = TransactionError::from_json(error->to_json());
      fuzz::check(again.has_value() && *again == *error, "a transaction error reads back");
    }
    if (auto error = InstructionError::from_json(*parsed, ctx)) {
      (void)error->to_string();
      (void)orvane_instruction::error::debug_form(*error);
      auto again = InstructionError::from_json(error->to_json());
      fuzz::check(again.has_value() && *again == *error, "an instruction error reads back");
    }
  }
  return 0;
}
