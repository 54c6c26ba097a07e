// The debug forms of the completions the chain logic returns.
#include <array>
#include <string_view>
#include <variant>

#include "common/shared_struct.hpp"
#include "platform/debug.hpp"

namespace common::shared_struct {

// Fields appear in this order in the output, each under the record's own field name.
std::string debug_form(const CompleteSwap& v) {
  return platform::DebugRecord("CompleteSwap")
      .field("chain_id", v.chain_id)
      .field("transaction_hash", v.transaction_hash)
      .field("swap_request_id", v.swap_request_id)
      .field("user", v.user)
      .field("input_mint", v.input_mint)
      .field("output_mint", v.output_mint)
      .field("output_amount", v.output_amount)
      .finish();
}

// Lists user before withdrawal_request_id, matching the order of the calls here.
std::string debug_form(const CompleteWithdrawal& v) {
  return platform::DebugRecord("CompleteWithdrawal")
      .field("chain_id", v.chain_id)
      .field("transaction_hash", v.transaction_hash)
      .field("user", v.user)
      .field("withdrawal_request_id", v.withdrawal_request_id)
      .field("origin_mint", v.origin_mint)
      .finish();
}

std::string debug_form(const CompleteClaim& v) {
  return platform::DebugRecord("CompleteClaim")
      .field("chain_id", v.chain_id)
      .field("transaction_hash", v.transaction_hash)
      .field("request_account_address", v.request_account_address)
      .finish();
}

// Uses the same layout as the claim form, with deposit_request_pda in place of the request
// address.
std::string debug_form(const CompleteSweep& v) {
  return platform::DebugRecord("CompleteSweep")
      .field("chain_id", v.chain_id)
      .field("transaction_hash", v.transaction_hash)
      .field("deposit_request_pda", v.deposit_request_pda)
      .finish();
}

std::string debug_form(const CompleteData& v) {
  // The names must follow the variant's alternative order, since v.index() selects the name.
  static constexpr std::array<std::string_view, 4> kCases{"CompleteSwap", "CompleteWithdrawal", "CompleteClaim",
                                                          "CompleteSweep"};
  // The active alternative's record becomes the single value of a tuple named after that
  // alternative, e.g. a CompleteClaim is wrapped under "CompleteClaim".
  return std::visit(
      [&](const auto& record) { return platform::DebugTuple(kCases.at(v.index())).value(record).finish(); }, v);
}

}  // namespace common::shared_struct
