#pragma once
// Why one instruction of a transaction failed, as the chain reports it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_instruction::error {

class InstructionError {
 public:
  // In the chain's order; the JSON reader lists the names in this order.
  enum class Kind : std::uint8_t {
    GenericError,
    InvalidArgument,
    InvalidInstructionData,
    InvalidAccountData,
    AccountDataTooSmall,
    InsufficientFunds,
    IncorrectProgramId,
    MissingRequiredSignature,
    AccountAlreadyInitialized,
    UninitializedAccount,
    UnbalancedInstruction,
    ModifiedProgramId,
    ExternalAccountLamportSpend,
    ExternalAccountDataModified,
    ReadonlyLamportChange,
    ReadonlyDataModified,
    DuplicateAccountIndex,
    ExecutableModified,
    RentEpochModified,
    NotEnoughAccountKeys,
    AccountDataSizeChanged,
    AccountNotExecutable,
    AccountBorrowFailed,
    AccountBorrowOutstanding,
    DuplicateAccountOutOfSync,
    Custom,  // a program's own error code
    InvalidError,
    ExecutableDataModified,
    ExecutableLamportChange,
    ExecutableAccountNotRentExempt,
    UnsupportedProgramId,
    CallDepth,
    MissingAccount,
    ReentrancyNotAllowed,
    MaxSeedLengthExceeded,
    InvalidSeeds,
    InvalidRealloc,
    ComputationalBudgetExceeded,
    PrivilegeEscalation,
    ProgramEnvironmentSetupFailure,
    ProgramFailedToComplete,
    ProgramFailedToCompile,
    Immutable,
    IncorrectAuthority,
    BorshIoError,  // a text
    AccountNotRentExempt,
    InvalidAccountOwner,
    ArithmeticOverflow,
    UnsupportedSysvar,
    IllegalOwner,
    MaxAccountsDataAllocationsExceeded,
    MaxAccountsExceeded,
    MaxInstructionTraceLengthExceeded,
    BuiltinProgramsMustConsumeComputeUnits,
  };

  // A case without data (`Custom` with code 0 and `BorshIoError` with an empty text when named
  // here; use the factories for those).
  constexpr InstructionError(Kind kind = Kind::GenericError) noexcept : kind_(kind) {}  // NOLINT
  static InstructionError custom(std::uint32_t code);
  static InstructionError borsh_io_error(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The code of `Custom`; 0 for every other case.
  std::uint32_t custom_code() const noexcept { return code_; }
  // The text of `BorshIoError`; empty for every other case.
  const std::string& borsh_io_text() const noexcept { return text_; }

  // Display text: "invalid program argument", "custom program error: 0x1770", ...
  std::string to_string() const;

  // Externally tagged JSON: "InvalidArgument", {"Custom": 6000}, {"BorshIoError": "x"}.
  platform::json::Value to_json() const;
  // Reads that form (also {"InvalidArgument": null}, and {"InvalidArgument": {}} when set aside).
  static platform::Result<InstructionError> from_json(const platform::json::Value& v,
                                                      const platform::json::Context& ctx = {});

  friend bool operator==(const InstructionError&, const InstructionError&) = default;

 private:
  Kind kind_;
  std::uint32_t code_ = 0;
  std::string text_;
};

// The case names in order ("GenericError", ..., "BuiltinProgramsMustConsumeComputeUnits").
std::span<const std::string_view> kind_names() noexcept;
std::string_view kind_name(InstructionError::Kind kind) noexcept;

// "InvalidArgument", "Custom(6000)", "BorshIoError(\"x\")".
std::string debug_form(const InstructionError& e);

platform::Result<InstructionError> read_json(platform::json::Tag<InstructionError>, const platform::json::Value& v,
                                             const platform::json::Context& ctx);

}  // namespace orvane_instruction::error
