#pragma once
// Why a transaction failed, as the chain reports it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvane_instruction/error.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_transaction_error {

class TransactionError {
 public:
  using InstructionError = orvane_instruction::error::InstructionError;

  // In the chain's order; the JSON reader lists the names in this order.
  enum class Kind : std::uint8_t {
    AccountInUse,
    AccountLoadedTwice,
    AccountNotFound,
    ProgramAccountNotFound,
    InsufficientFundsForFee,
    InvalidAccountForFee,
    AlreadyProcessed,
    BlockhashNotFound,
    InstructionError,  // instruction index and its InstructionError
    CallChainTooDeep,
    MissingSignatureForFee,
    InvalidAccountIndex,
    SignatureFailure,
    InvalidProgramForExecution,
    SanitizeFailure,
    ClusterMaintenance,
    AccountBorrowOutstanding,
    WouldExceedMaxBlockCostLimit,
    UnsupportedVersion,
    InvalidWritableAccount,
    WouldExceedMaxAccountCostLimit,
    WouldExceedAccountDataBlockLimit,
    TooManyAccountLocks,
    InvalidRentPayingAccount,
    WouldExceedMaxVoteCostLimit,
    WouldExceedAccountDataTotalLimit,
    DuplicateInstruction,      // instruction index
    InsufficientFundsForRent,  // account_index
    MaxLoadedAccountsDataSizeExceeded,
    InvalidLoadedAccountsDataSizeLimit,
    ResanitizationNeeded,
    ProgramExecutionTemporarilyRestricted,  // account_index
    UnbalancedTransaction,
    ProgramCacheHitMaxLimit,
    InvalidOpenIdSignature,
    SessionKeyExpired,
    UnsupportedProgramUpdateInBatchedTransaction,
  };

  // A case without data (a data case named here carries index 0 and GenericError; use the
  // factories for those).
  constexpr TransactionError(Kind kind = Kind::AccountInUse) noexcept : kind_(kind) {}  // NOLINT
  static TransactionError instruction_error(std::uint8_t index, InstructionError error);
  static TransactionError duplicate_instruction(std::uint8_t index);
  static TransactionError insufficient_funds_for_rent(std::uint8_t account_index);
  static TransactionError program_execution_temporarily_restricted(std::uint8_t account_index);

  Kind kind() const noexcept { return kind_; }
  // The instruction index of `InstructionError` and `DuplicateInstruction`; 0 otherwise.
  std::uint8_t index() const noexcept { return index_; }
  // The instruction's error of `InstructionError`; GenericError otherwise.
  const InstructionError& inner() const noexcept { return inner_; }
  // The account index of `InsufficientFundsForRent` and
  // `ProgramExecutionTemporarilyRestricted`; 0 otherwise.
  std::uint8_t account_index() const noexcept { return account_index_; }

  // Display text: "Blockhash not found",
  // "Error processing Instruction 0: custom program error: 0x1770", ...
  std::string to_string() const;

  // Externally tagged JSON: "BlockhashNotFound", {"InstructionError": [0, {"Custom": 6000}]},
  // {"DuplicateInstruction": 1}, {"InsufficientFundsForRent": {"account_index": 1}}.
  platform::json::Value to_json() const;
  // Reads that form (also {"BlockhashNotFound": null}, {"BlockhashNotFound": {}} when set aside,
  // and the account_index cases with a one-element array).
  static platform::Result<TransactionError> from_json(const platform::json::Value& v,
                                                      const platform::json::Context& ctx = {});

  friend bool operator==(const TransactionError&, const TransactionError&) = default;

 private:
  Kind kind_;
  std::uint8_t index_ = 0;
  std::uint8_t account_index_ = 0;
  InstructionError inner_;
};

// The case names in order ("AccountInUse", ..., "UnsupportedProgramUpdateInBatchedTransaction").
std::span<const std::string_view> kind_names() noexcept;
std::string_view kind_name(TransactionError::Kind kind) noexcept;

// "BlockhashNotFound", "InstructionError(0, Custom(6000))", "DuplicateInstruction(2)",
// "InsufficientFundsForRent { account_index: 1 }".
std::string debug_form(const TransactionError& e);

platform::Result<TransactionError> read_json(platform::json::Tag<TransactionError>, const platform::json::Value& v,
                                             const platform::json::Context& ctx);

}  // namespace orvane_transaction_error
