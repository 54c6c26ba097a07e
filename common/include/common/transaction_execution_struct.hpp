#pragma once
// The kind of a bridge request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::transaction_execution_struct {

enum class TransactionExecutionRequestType : std::uint8_t {
  Swap = 0,
  Withdrawal = 1,
  Claim = 2,
  Sweep = 3,
};

// The lower-case word: "swap", "withdrawal", "claim", "sweep".
std::string to_string(TransactionExecutionRequestType type);

// The case name as JSON carries it: "Swap", "Withdrawal", "Claim", "Sweep".
std::string_view case_name(TransactionExecutionRequestType type);

// The case whose name is exactly `name` (case-sensitive), if any.
std::optional<TransactionExecutionRequestType> from_case_name(std::string_view name);

// The case name.
std::string debug_form(TransactionExecutionRequestType type);

}  // namespace common::transaction_execution_struct
