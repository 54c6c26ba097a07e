/*
 * Uses the same table-driven scheme for TransactionError: a names table and a texts table indexed
 * by Kind, with static_asserts pinning the count and the positions of the four data cases.
 * to_string, to_json and debug_form each handle the four data cases, InstructionError,
 * DuplicateInstruction and the two account-index cases, and fall back to a table lookup for the
 * rest. from_json resolves the tag through read_variant and reads each data case in its own JSON
 * shape. That shape is a two-element array for InstructionError, a bare number for
 * DuplicateInstruction, and a record holding account_index for the two account cases.
 */
#include "orvane_transaction_error/transaction_error.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/json/record.hpp"

namespace orvane_transaction_error {
namespace {

using Kind = TransactionError::Kind;
using platform::json::Context;
using platform::json::RecordReader;
using platform::json::Value;

// Must equal the number of Kind enumerators; the static_assert below compares it with the last
// enumerator plus one.
constexpr std::size_t kind_count = 37;

// Entry i names enumerator i. from_json casts the matched position back to Kind, so this order
// decides which case every tag decodes to.
constexpr std::array<std::string_view, kind_count> names = {
    "AccountInUse",
    "AccountLoadedTwice",
    "AccountNotFound",
    "ProgramAccountNotFound",
    "InsufficientFundsForFee",
    "InvalidAccountForFee",
    "AlreadyProcessed",
    "BlockhashNotFound",
    "InstructionError",
    "CallChainTooDeep",
    "MissingSignatureForFee",
    "InvalidAccountIndex",
    "SignatureFailure",
    "InvalidProgramForExecution",
    "SanitizeFailure",
    "ClusterMaintenance",
    "AccountBorrowOutstanding",
    "WouldExceedMaxBlockCostLimit",
    "UnsupportedVersion",
    "InvalidWritableAccount",
    "WouldExceedMaxAccountCostLimit",
    "WouldExceedAccountDataBlockLimit",
    "TooManyAccountLocks",
    "InvalidRentPayingAccount",
    "WouldExceedMaxVoteCostLimit",
    "WouldExceedAccountDataTotalLimit",
    "DuplicateInstruction",
    "InsufficientFundsForRent",
    "MaxLoadedAccountsDataSizeExceeded",
    "InvalidLoadedAccountsDataSizeLimit",
    "ResanitizationNeeded",
    "ProgramExecutionTemporarilyRestricted",
    "UnbalancedTransaction",
    "ProgramCacheHitMaxLimit",
    "InvalidOpenIdSignature",
    "SessionKeyExpired",
    "UnsupportedProgramUpdateInBatchedTransaction",
};

// Display texts of the cases without data; the four data cases are composed in to_string().
constexpr std::array<std::string_view, kind_count> texts = {
    "Account in use",
    "Account loaded twice",
    "Attempt to debit an account but found no record of a prior credit.",
    "Attempt to load a program that does not exist",
    "Insufficient funds for fee",
    "This account may not be used to pay transaction fees",
    "This transaction has already been processed",
    "Blockhash not found",
    "",
    "Loader call chain is too deep",
    "Transaction requires a fee but has no signature present",
    "Transaction contains an invalid account reference",
    "Transaction did not pass signature verification",
    "This program may not be used for executing instructions",
    "Transaction failed to sanitize accounts offsets correctly",
    "Transactions are currently disabled due to cluster maintenance",
    "Transaction processing left an account with an outstanding borrowed reference",
    "Transaction would exceed max Block Cost Limit",
    "Transaction version is unsupported",
    "Transaction loads a writable account that cannot be written",
    "Transaction would exceed max account limit within the block",
    "Transaction would exceed account data limit within the block",
    "Transaction locked too many accounts",
    "Transaction leaves an account with a lower balance than rent-exempt minimum",
    "Transaction would exceed max Vote Cost Limit",
    "Transaction would exceed total account data limit",
    "",
    "",
    "Transaction exceeded max loaded accounts data size cap",
    "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.",
    "ResanitizationNeeded",
    "",
    "Sum of account balances before and after transaction do not match",
    "Program cache hit max limit",
    "Invalid OpenID signature",
    "Signature session expired",
    "Transaction either changed program or allocated more data which is not allowed in batched "
    "transaction",
};

// These asserts check only the names table. A texts entry shifted by an insertion would compile
// and quietly pair cases with the wrong display text.
static_assert(static_cast<std::size_t>(Kind::UnsupportedProgramUpdateInBatchedTransaction) + 1 == kind_count);
// The four data cases are dispatched by Kind in every converter, so their tags must sit at exactly
// these positions.
static_assert(names[static_cast<std::size_t>(Kind::InstructionError)] == "InstructionError");
static_assert(names[static_cast<std::size_t>(Kind::DuplicateInstruction)] == "DuplicateInstruction");
static_assert(names[static_cast<std::size_t>(Kind::InsufficientFundsForRent)] == "InsufficientFundsForRent");
static_assert(names[static_cast<std::size_t>(Kind::ProgramExecutionTemporarilyRestricted)] ==
              "ProgramExecutionTemporarilyRestricted");

// Used as an unchecked std::array index, so `k` must be one of the 37 enumerators.
std::size_t at(Kind k) { return static_cast<std::size_t>(k); }

// Shared by the two account-index cases, which differ only in the type and length descriptions
// RecordReader uses in its error messages. The account_index field is required and read into a
// std::uint8_t, and its value is returned only if finish() succeeds.
platform::Result<std::uint8_t> read_account_index(const Value& content, const Context& ctx, std::string_view type_desc,
                                                  std::string_view length_desc) {
  std::uint8_t account_index = 0;
  RecordReader r(content, ctx, type_desc, length_desc);
  r.required("account_index", account_index);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return account_index;
}

}  // namespace

// Each factory sets only its own data member. The others keep index 0, account index 0 and a
// default InstructionError, which is what equality compares for the unused members.
TransactionError TransactionError::instruction_error(std::uint8_t index, InstructionError error) {
  TransactionError e(Kind::InstructionError);
  e.index_ = index;
  e.inner_ = std::move(error);
  return e;
}

TransactionError TransactionError::duplicate_instruction(std::uint8_t index) {
  TransactionError e(Kind::DuplicateInstruction);
  e.index_ = index;
  return e;
}

TransactionError TransactionError::insufficient_funds_for_rent(std::uint8_t account_index) {
  TransactionError e(Kind::InsufficientFundsForRent);
  e.account_index_ = account_index;
  return e;
}

TransactionError TransactionError::program_execution_temporarily_restricted(std::uint8_t account_index) {
  TransactionError e(Kind::ProgramExecutionTemporarilyRestricted);
  e.account_index_ = account_index;
  return e;
}

// instruction_error(0, InstructionError::custom(6000)) gives "Error processing Instruction 0:
// custom program error: 0x1770". Both index_ and account_index_ print as decimal numbers.
std::string TransactionError::to_string() const {
  switch (kind_) {
    case Kind::InstructionError: return fmt::format("Error processing Instruction {}: {}", index_, inner_.to_string());
    case Kind::DuplicateInstruction:
      return fmt::format("Transaction contains a duplicate instruction ({}) that is not allowed", index_);
    case Kind::InsufficientFundsForRent:
      return fmt::format("Transaction results in an account ({}) with insufficient funds for rent", account_index_);
    case Kind::ProgramExecutionTemporarilyRestricted:
      return fmt::format("Execution of the program referenced by account at index {} is temporarily restricted.",
                         account_index_);
    // Only cases without data reach this line; the four data positions in texts hold "" and are
    // never used.
    default: return std::string(texts[at(kind_)]);
  }
}

// Both account-index cases share the {"account_index": n} record shape and differ only in the tag.
// The nested instruction error is written by its own to_json, giving the second element of the
// pair.
Value TransactionError::to_json() const {
  const std::string name(names[at(kind_)]);
  switch (kind_) {
    case Kind::InstructionError: return Value::object({{name, Value::array({index_, inner_.to_json()})}});
    case Kind::DuplicateInstruction: return Value::object({{name, index_}});
    case Kind::InsufficientFundsForRent:
    case Kind::ProgramExecutionTemporarilyRestricted:
      return Value::object({{name, Value::object({{"account_index", account_index_}})}});
    default: return Value(name);
  }
}

platform::Result<TransactionError> TransactionError::from_json(const Value& v, const Context& ctx) {
  namespace json = platform::json;
  // The matched position from read_variant becomes the Kind, so the names table must follow the
  // enum order.
  auto variant = json::read_variant(v, names);
  if (!variant) return platform::fail(std::move(variant.error()));
  const auto kind = static_cast<Kind>(variant->index);
  switch (kind) {
    case Kind::InstructionError: {
      // Forms::array_only limits the payload to the array shape. element() reads positions in call
      // order, first the u8 instruction index and then the nested instruction error. The two
      // descriptions become the reader's error wording for a wrong type or a wrong length.
      auto content = json::tuple_variant_content(*variant);
      if (!content) return platform::fail(std::move(content.error()));
      std::uint8_t index = 0;
      InstructionError inner;
      RecordReader r(**content, ctx, "tuple variant TransactionError::InstructionError",
                     "tuple variant TransactionError::InstructionError with 2 elements",
                     RecordReader::Forms::array_only);
      // `index` and `inner` are overwritten only by successful reads; finish() reports any failure
      // before they are used.
      r.element(index).element(inner);
      if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
      return instruction_error(index, std::move(inner));
    }
    case Kind::DuplicateInstruction: {
      // The DuplicateInstruction payload is a bare number read as a std::uint8_t.
      auto index = json::read_newtype_content<std::uint8_t>(*variant, ctx);
      if (!index) return platform::fail(std::move(index.error()));
      return duplicate_instruction(*index);
    }
    case Kind::InsufficientFundsForRent: {
      // Takes the payload of a struct variant; the shared helper then requires its account_index
      // member.
      auto content = json::struct_variant_content(*variant);
      if (!content) return platform::fail(std::move(content.error()));
      auto index = read_account_index(**content, ctx, "struct variant TransactionError::InsufficientFundsForRent",
                                      "struct variant TransactionError::InsufficientFundsForRent with 1 element");
      if (!index) return platform::fail(std::move(index.error()));
      return insufficient_funds_for_rent(*index);
    }
    case Kind::ProgramExecutionTemporarilyRestricted: {
      auto content = json::struct_variant_content(*variant);
      if (!content) return platform::fail(std::move(content.error()));
      auto index =
          read_account_index(**content, ctx, "struct variant TransactionError::ProgramExecutionTemporarilyRestricted",
                             "struct variant TransactionError::ProgramExecutionTemporarilyRestricted with 1 element");
      if (!index) return platform::fail(std::move(index.error()));
      return program_execution_temporarily_restricted(*index);
    }
    default:
      // Every other case must carry unit content, as judged by read_unit_content, whose error is
      // returned unchanged.
      if (auto s = json::read_unit_content(*variant, ctx); !s) {
        return platform::fail(std::move(s.error()));
      }
      return TransactionError(kind);
  }
}

std::span<const std::string_view> kind_names() noexcept { return names; }

std::string_view kind_name(TransactionError::Kind kind) noexcept { return names[at(kind)]; }

// Each data case is rendered in the form its JSON takes. InstructionError and DuplicateInstruction
// become tuples, and the two account-index cases become records with a named account_index field.
// A case without data prints its bare name.
std::string debug_form(const TransactionError& e) {
  const auto name = kind_name(e.kind());
  switch (e.kind()) {
    case Kind::InstructionError: return platform::DebugTuple(name).value(e.index()).value(e.inner()).finish();
    case Kind::DuplicateInstruction: return platform::DebugTuple(name).value(e.index()).finish();
    case Kind::InsufficientFundsForRent:
    case Kind::ProgramExecutionTemporarilyRestricted:
      return platform::DebugRecord(name).field("account_index", e.account_index()).finish();
    default: return std::string(name);
  }
}

// An overload selected by its Tag argument; it only forwards to from_json with the same context.
platform::Result<TransactionError> read_json(platform::json::Tag<TransactionError>, const Value& v,
                                             const Context& ctx) {
  return TransactionError::from_json(v, ctx);
}

}  // namespace orvane_transaction_error
