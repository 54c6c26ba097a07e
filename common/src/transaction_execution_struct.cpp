#include "common/transaction_execution_struct.hpp"

#include <array>

namespace common::transaction_execution_struct {
namespace {

constexpr std::array<std::string_view, 4> kCaseNames{"Swap", "Withdrawal", "Claim", "Sweep"};
constexpr std::array<std::string_view, 4> kWords{"swap", "withdrawal", "claim", "sweep"};

}  // namespace

std::string to_string(TransactionExecutionRequestType type) {
  return std::string(kWords.at(static_cast<std::size_t>(type)));
}

std::string_view case_name(TransactionExecutionRequestType type) {
  return kCaseNames.at(static_cast<std::size_t>(type));
}

std::optional<TransactionExecutionRequestType> from_case_name(std::string_view name) {
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
    if (kCaseNames[i] == name) return static_cast<TransactionExecutionRequestType>(i);
  }
  return std::nullopt;
}

std::string debug_form(TransactionExecutionRequestType type) { return std::string(case_name(type)); }

}  // namespace common::transaction_execution_struct
