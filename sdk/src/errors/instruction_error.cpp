/*
 * Maps each InstructionError case to a name and a display text through two tables indexed by the
 * enum's value, and converts errors to and from externally tagged JSON. Only Custom, with a 32-bit
 * code, and BorshIoError, with a string, carry data; every other case is just its name. from_json
 * matches the JSON tag against the names table and casts the matched index straight back to Kind.
 * It then reads a newtype payload for the two data cases and checks unit content for the rest. The
 * static_asserts tie the table size and the two data positions to the enum.
 */
#include "orvane_instruction/error.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/debug.hpp"

namespace orvane_instruction::error {
namespace {

using Kind = InstructionError::Kind;
using platform::json::Context;
using platform::json::Value;

// Must equal the number of enumerators; the first static_assert below compares it with the last
// enumerator plus one.
constexpr std::size_t kind_count = 54;

// Entry i names enumerator i. from_json turns the matched position back into a Kind, so reordering
// this list changes which case a tag decodes to.
constexpr std::array<std::string_view, kind_count> names = {
    "GenericError",
    "InvalidArgument",
    "InvalidInstructionData",
    "InvalidAccountData",
    "AccountDataTooSmall",
    "InsufficientFunds",
    "IncorrectProgramId",
    "MissingRequiredSignature",
    "AccountAlreadyInitialized",
    "UninitializedAccount",
    "UnbalancedInstruction",
    "ModifiedProgramId",
    "ExternalAccountLamportSpend",
    "ExternalAccountDataModified",
    "ReadonlyLamportChange",
    "ReadonlyDataModified",
    "DuplicateAccountIndex",
    "ExecutableModified",
    "RentEpochModified",
    "NotEnoughAccountKeys",
    "AccountDataSizeChanged",
    "AccountNotExecutable",
    "AccountBorrowFailed",
    "AccountBorrowOutstanding",
    "DuplicateAccountOutOfSync",
    "Custom",
    "InvalidError",
    "ExecutableDataModified",
    "ExecutableLamportChange",
    "ExecutableAccountNotRentExempt",
    "UnsupportedProgramId",
    "CallDepth",
    "MissingAccount",
    "ReentrancyNotAllowed",
    "MaxSeedLengthExceeded",
    "InvalidSeeds",
    "InvalidRealloc",
    "ComputationalBudgetExceeded",
    "PrivilegeEscalation",
    "ProgramEnvironmentSetupFailure",
    "ProgramFailedToComplete",
    "ProgramFailedToCompile",
    "Immutable",
    "IncorrectAuthority",
    "BorshIoError",
    "AccountNotRentExempt",
    "InvalidAccountOwner",
    "ArithmeticOverflow",
    "UnsupportedSysvar",
    "IllegalOwner",
    "MaxAccountsDataAllocationsExceeded",
    "MaxAccountsExceeded",
    "MaxInstructionTraceLengthExceeded",
    "BuiltinProgramsMustConsumeComputeUnits",
};

// Display texts of the cases; Custom and BorshIoError get their data appended.
constexpr std::array<std::string_view, kind_count> texts = {
    "generic instruction error",
    "invalid program argument",
    "invalid instruction data",
    "invalid account data for instruction",
    "account data too small for instruction",
    "insufficient funds for instruction",
    "incorrect program id for instruction",
    "missing required signature for instruction",
    "instruction requires an uninitialized account",
    "instruction requires an initialized account",
    "sum of account balances before and after instruction do not match",
    "instruction illegally modified the program id of an account",
    "instruction spent from the balance of an account it does not own",
    "instruction modified data of an account it does not own",
    "instruction changed the balance of a read-only account",
    "instruction modified data of a read-only account",
    "instruction contains duplicate accounts",
    "instruction changed executable bit of an account",
    "instruction modified rent epoch of an account",
    "insufficient account keys for instruction",
    "program other than the account's owner changed the size of the account data",
    "instruction expected an executable account",
    "instruction tries to borrow reference for an account which is already borrowed",
    "instruction left account with an outstanding borrowed reference",
    "instruction modifications of multiply-passed account differ",
    "custom program error: ",
    "program returned invalid error code",
    "instruction changed executable accounts data",
    "instruction changed the balance of an executable account",
    "executable accounts must be rent exempt",
    "Unsupported program id",
    "Cross-program invocation call depth too deep",
    "An account required by the instruction is missing",
    "Cross-program invocation reentrancy not allowed for this instruction",
    "Length of the seed is too long for address generation",
    "Provided seeds do not result in a valid address",
    "Failed to reallocate account data",
    "Computational budget exceeded",
    "Cross-program invocation with unauthorized signer or writable account",
    "Failed to create program execution environment",
    "Program failed to complete",
    "Program failed to compile",
    "Account is immutable",
    "Incorrect authority provided",
    "Failed to serialize or deserialize account data: ",
    "An account does not have enough lamports to be rent-exempt",
    "Invalid account owner",
    "Program arithmetic overflowed",
    "Unsupported sysvar",
    "Provided owner is not allowed",
    "Accounts data allocations exceeded the maximum allowed per transaction",
    "Max accounts exceeded",
    "Max instruction trace length exceeded",
    "Builtin programs must consume compute units",
};

// A std::array initializer with fewer than kind_count entries still compiles, padding with empty
// views. This check therefore catches a new enumerator but not a table left unextended, so both
// names and texts must grow in enum order by hand.
static_assert(static_cast<std::size_t>(Kind::BuiltinProgramsMustConsumeComputeUnits) + 1 == kind_count);
// Pins the two data cases to their positions, since to_json and from_json special-case them by
// Kind while reading their tags from this table.
static_assert(names[static_cast<std::size_t>(Kind::Custom)] == "Custom");
static_assert(names[static_cast<std::size_t>(Kind::BorshIoError)] == "BorshIoError");

// Used as an unchecked std::array index, so `k` must be one of the 54 enumerators.
std::size_t at(Kind k) { return static_cast<std::size_t>(k); }

}  // namespace

// Only code_ is set; text_ keeps its default, and to_string, to_json and debug_form read code_
// only for this kind.
InstructionError InstructionError::custom(std::uint32_t code) {
  InstructionError e(Kind::Custom);
  e.code_ = code;
  return e;
}

// Only text_ is set; code_ keeps its default.
InstructionError InstructionError::borsh_io_error(std::string text) {
  InstructionError e(Kind::BorshIoError);
  e.text_ = std::move(text);
  return e;
}

// custom(6000) gives "custom program error: " followed by "0x1770", because {:#x} prints lowercase
// hex with a 0x prefix. borsh_io_error("eof") gives "Failed to serialize or deserialize account
// data: eof".
std::string InstructionError::to_string() const {
  std::string out(texts[at(kind_)]);
  if (kind_ == Kind::Custom) out += fmt::format("{:#x}", code_);
  if (kind_ == Kind::BorshIoError) out += text_;
  return out;
}

// custom(6000) becomes {"Custom": 6000}, borsh_io_error(t) becomes {"BorshIoError": t}, and a unit
// case is the bare name string, such as "InvalidArgument".
Value InstructionError::to_json() const {
  const std::string name(names[at(kind_)]);
  switch (kind_) {
    case Kind::Custom: return Value::object({{name, code_}});
    case Kind::BorshIoError: return Value::object({{name, text_}});
    default: return Value(name);
  }
}

// read_variant resolves the tag against `names` and reports its position. That position is valid
// for the cast below only because the table follows the enum order.
platform::Result<InstructionError> InstructionError::from_json(const Value& v, const Context& ctx) {
  auto variant = platform::json::read_variant(v, names);
  if (!variant) return platform::fail(std::move(variant.error()));
  const auto kind = static_cast<Kind>(variant->index);
  switch (kind) {
    case Kind::Custom: {
      // The Custom payload must read as a std::uint32_t; any reader error is returned unchanged.
      auto code = platform::json::read_newtype_content<std::uint32_t>(*variant, ctx);
      if (!code) return platform::fail(std::move(code.error()));
      return custom(*code);
    }
    case Kind::BorshIoError: {
      auto text = platform::json::read_newtype_content<std::string>(*variant, ctx);
      if (!text) return platform::fail(std::move(text.error()));
      return borsh_io_error(std::move(*text));
    }
    default:
      // Unit cases still have their content checked by read_unit_content, and its error is passed
      // up as is.
      if (auto s = platform::json::read_unit_content(*variant, ctx); !s) {
        return platform::fail(std::move(s.error()));
      }
      // Builds the case without data; code_ and text_ stay at their defaults.
      return InstructionError(kind);
  }
}

// A view of the namespace-scope table, valid for the whole program run.
std::span<const std::string_view> kind_names() noexcept { return names; }

std::string_view kind_name(InstructionError::Kind kind) noexcept { return names[at(kind)]; }

// The data cases print as a tuple of name and value, such as "Custom(6000)". Every other case
// prints its bare name, which is identical to the JSON tag.
std::string debug_form(const InstructionError& e) {
  switch (e.kind()) {
    case Kind::Custom: return platform::DebugTuple("Custom").value(e.custom_code()).finish();
    case Kind::BorshIoError: return platform::DebugTuple("BorshIoError").value(e.borsh_io_text()).finish();
    default: return std::string(kind_name(e.kind()));
  }
}

// An overload selected by its Tag argument; it only forwards to from_json with the same context.
platform::Result<InstructionError> read_json(platform::json::Tag<InstructionError>, const Value& v,
                                             const Context& ctx) {
  return InstructionError::from_json(v, ctx);
}

}  // namespace orvane_instruction::error
