/*
 * Pins the display text, debug form and JSON reading and writing of transaction and instruction
 * errors. A table of data-carrying and plain cases is checked in all three forms and read back.
 * Every kind index is round-tripped through JSON. The reader is then driven through accepted
 * inputs and exact failure messages, in both the direct and the set-aside reading context.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "orvane_instruction/error.hpp"
#include "orvane_transaction_error/transaction_error.hpp"
#include "platform/debug.hpp"
#include "testing/json.hpp"

namespace {

using orvane_instruction::error::InstructionError;
using orvane_transaction_error::TransactionError;
using platform::json::Context;
using platform::json::Value;
using poller_testing::json;
using IK = InstructionError::Kind;
using TK = TransactionError::Kind;

// Collapses success and failure into one string: a read value becomes "<read: debug form>", a
// failure becomes its error text, so each expectation is a single string comparison. Reads in the
// direct context unless another is given.
std::string tx_error_of(std::string_view text, Context ctx = Context::direct()) {
  auto r = TransactionError::from_json(json(text), ctx);
  return r ? "<read: " + platform::debug(*r) + ">" : r.error().text();
}

// Same collapse for instruction errors, whose reader takes no context.
std::string ix_error_of(std::string_view text) {
  auto r = InstructionError::from_json(json(text));
  return r ? "<read: " + platform::debug(*r) + ">" : r.error().text();
}

// One error with its expected display text, debug form and compact JSON.
struct Shown {
  TransactionError error;
  const char* display;
  const char* debug;
  const char* json;
};

// Covers index and code limits: index 255, custom code 4294967295 (the u32 maximum), code 0 shown
// as 0x0, and 6000 shown in hex as 0x1770. BorshIoError text with quotes and a newline stays raw
// in display but is escaped in debug and JSON, and an empty text is still written. Struct variants
// write an account_index field, newtype variants a bare number, and plain kinds a JSON string.
const Shown shown[] = {
    {TransactionError::instruction_error(0, InstructionError::custom(6000)),
     "Error processing Instruction 0: custom program error: 0x1770", "InstructionError(0, Custom(6000))",
     R"({"InstructionError":[0,{"Custom":6000}]})"},
    {TransactionError::instruction_error(255, InstructionError::custom(4294967295u)),
     "Error processing Instruction 255: custom program error: 0xffffffff", "InstructionError(255, Custom(4294967295))",
     R"({"InstructionError":[255,{"Custom":4294967295}]})"},
    {TransactionError::instruction_error(1, InstructionError::custom(0)),
     "Error processing Instruction 1: custom program error: 0x0", "InstructionError(1, Custom(0))",
     R"({"InstructionError":[1,{"Custom":0}]})"},
    {TransactionError::instruction_error(2, InstructionError::borsh_io_error("bad \"x\"\n")),
     "Error processing Instruction 2: Failed to serialize or deserialize account data: bad \"x\"\n",
     R"(InstructionError(2, BorshIoError("bad \"x\"\n")))",
     R"({"InstructionError":[2,{"BorshIoError":"bad \"x\"\n"}]})"},
    {TransactionError::instruction_error(3, InstructionError::borsh_io_error("")),
     "Error processing Instruction 3: Failed to serialize or deserialize account data: ",
     R"(InstructionError(3, BorshIoError("")))", R"({"InstructionError":[3,{"BorshIoError":""}]})"},
    {TransactionError::instruction_error(4, IK::InvalidArgument),
     "Error processing Instruction 4: invalid program argument", "InstructionError(4, InvalidArgument)",
     R"({"InstructionError":[4,"InvalidArgument"]})"},
    {TransactionError::instruction_error(5, IK::BuiltinProgramsMustConsumeComputeUnits),
     "Error processing Instruction 5: Builtin programs must consume compute units",
     "InstructionError(5, BuiltinProgramsMustConsumeComputeUnits)",
     R"({"InstructionError":[5,"BuiltinProgramsMustConsumeComputeUnits"]})"},
    {TransactionError::duplicate_instruction(7), "Transaction contains a duplicate instruction (7) that is not allowed",
     "DuplicateInstruction(7)", R"({"DuplicateInstruction":7})"},
    {TransactionError::insufficient_funds_for_rent(1),
     "Transaction results in an account (1) with insufficient funds for rent",
     "InsufficientFundsForRent { account_index: 1 }", R"({"InsufficientFundsForRent":{"account_index":1}})"},
    {TransactionError::program_execution_temporarily_restricted(200),
     "Execution of the program referenced by account at index 200 is temporarily restricted.",
     "ProgramExecutionTemporarilyRestricted { account_index: 200 }",
     R"({"ProgramExecutionTemporarilyRestricted":{"account_index":200}})"},
    {TK::AccountInUse, "Account in use", "AccountInUse", R"("AccountInUse")"},
    {TK::AccountNotFound, "Attempt to debit an account but found no record of a prior credit.", "AccountNotFound",
     R"("AccountNotFound")"},
    {TK::InvalidLoadedAccountsDataSizeLimit, "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.",
     "InvalidLoadedAccountsDataSizeLimit", R"("InvalidLoadedAccountsDataSizeLimit")"},
    {TK::ResanitizationNeeded, "ResanitizationNeeded", "ResanitizationNeeded", R"("ResanitizationNeeded")"},
    {TK::UnsupportedProgramUpdateInBatchedTransaction,
     "Transaction either changed program or allocated more data which is not allowed in batched "
     "transaction",
     "UnsupportedProgramUpdateInBatchedTransaction", R"("UnsupportedProgramUpdateInBatchedTransaction")"},
};

TEST(TransactionErrorForms, DisplayDebugAndJson) {
  for (const auto& s : shown) {
    // The debug form is streamed on failure to name the failing case.
    EXPECT_EQ(s.error.to_string(), s.display) << s.debug;
    EXPECT_EQ(platform::debug(s.error), s.debug);
    EXPECT_EQ(platform::json::dump(s.error.to_json()), s.json) << s.debug;
    // Reading back the expected JSON, not the produced one, checks the reader separately from the
    // writer.
    auto back = TransactionError::from_json(json(s.json));
    ASSERT_TRUE(back.has_value()) << s.json << ": " << back.error().text();
    EXPECT_EQ(*back, s.error) << s.json;
  }
}

TEST(TransactionErrorForms, EveryCaseNameReadsBack) {
  const auto tx_names = orvane_transaction_error::kind_names();
  // The counts are pinned, so adding a kind breaks this test until the counts and the name lists
  // below are updated.
  ASSERT_EQ(tx_names.size(), 37u);
  for (std::size_t i = 0; i < tx_names.size(); ++i) {
    // Casting the loop index to the kind assumes kinds are numbered from zero in the same order as
    // kind_names.
    const TransactionError e(static_cast<TK>(i));
    EXPECT_EQ(orvane_transaction_error::kind_name(e.kind()), tx_names[i]);
    // Cases with data read as their data, the others as their bare name.
    if (e.to_json().is_string()) {
      EXPECT_EQ(platform::debug(e), tx_names[i]);
      EXPECT_EQ(TransactionError::from_json(Value(std::string(tx_names[i]))), e);
      EXPECT_FALSE(e.to_string().empty());
    }
    // Every kind, whether written as a string or as an object, must survive a JSON write and read.
    EXPECT_EQ(TransactionError::from_json(e.to_json()), e) << tx_names[i];
  }
  const auto ix_names = orvane_instruction::error::kind_names();
  ASSERT_EQ(ix_names.size(), 54u);
  for (std::size_t i = 0; i < ix_names.size(); ++i) {
    const InstructionError e(static_cast<IK>(i));
    EXPECT_EQ(orvane_instruction::error::kind_name(e.kind()), ix_names[i]);
    // Instruction kinds get only the debug check here, with no bare-name read or display check.
    if (e.to_json().is_string()) {
      EXPECT_EQ(platform::debug(e), ix_names[i]);
    }
    EXPECT_EQ(InstructionError::from_json(e.to_json()), e) << ix_names[i];
  }
}

TEST(InstructionErrorForms, DisplayOfChosenCases) {
  // Display text is checked for a sample of plain kinds and for both data-carrying kinds; custom
  // codes print in lowercase hex without padding.
  const std::pair<InstructionError, const char*> cases[] = {
      {IK::GenericError, "generic instruction error"},
      {IK::AccountDataSizeChanged, "program other than the account's owner changed the size of the account data"},
      {IK::UnsupportedProgramId, "Unsupported program id"},
      {IK::MaxAccountsDataAllocationsExceeded,
       "Accounts data allocations exceeded the maximum allowed per transaction"},
      {InstructionError::custom(0xabcdef), "custom program error: 0xabcdef"},
      {InstructionError::borsh_io_error("eof"), "Failed to serialize or deserialize account data: eof"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
  // An empty BorshIoError still shows its quoted empty string in debug form.
  EXPECT_EQ(platform::debug(InstructionError::borsh_io_error("")), R"(BorshIoError(""))");
}

// Expected tail of every unknown transaction variant message: all 37 kind names, backquoted and
// comma-separated, in the order the reader lists them. Any rename or reordering must be mirrored
// here.
constexpr const char* all_transaction_names =
    "`AccountInUse`, `AccountLoadedTwice`, `AccountNotFound`, `ProgramAccountNotFound`, "
    "`InsufficientFundsForFee`, `InvalidAccountForFee`, `AlreadyProcessed`, `BlockhashNotFound`, "
    "`InstructionError`, `CallChainTooDeep`, `MissingSignatureForFee`, `InvalidAccountIndex`, "
    "`SignatureFailure`, `InvalidProgramForExecution`, `SanitizeFailure`, `ClusterMaintenance`, "
    "`AccountBorrowOutstanding`, `WouldExceedMaxBlockCostLimit`, `UnsupportedVersion`, "
    "`InvalidWritableAccount`, `WouldExceedMaxAccountCostLimit`, `WouldExceedAccountDataBlockLimit`, "
    "`TooManyAccountLocks`, `InvalidRentPayingAccount`, `WouldExceedMaxVoteCostLimit`, "
    "`WouldExceedAccountDataTotalLimit`, `DuplicateInstruction`, `InsufficientFundsForRent`, "
    "`MaxLoadedAccountsDataSizeExceeded`, `InvalidLoadedAccountsDataSizeLimit`, "
    "`ResanitizationNeeded`, `ProgramExecutionTemporarilyRestricted`, `UnbalancedTransaction`, "
    "`ProgramCacheHitMaxLimit`, `InvalidOpenIdSignature`, `SessionKeyExpired`, "
    "`UnsupportedProgramUpdateInBatchedTransaction`";

// Same list for instruction kinds, used in unknown instruction variant messages.
constexpr const char* all_instruction_names =
    "`GenericError`, `InvalidArgument`, `InvalidInstructionData`, `InvalidAccountData`, "
    "`AccountDataTooSmall`, `InsufficientFunds`, `IncorrectProgramId`, `MissingRequiredSignature`, "
    "`AccountAlreadyInitialized`, `UninitializedAccount`, `UnbalancedInstruction`, "
    "`ModifiedProgramId`, `ExternalAccountLamportSpend`, `ExternalAccountDataModified`, "
    "`ReadonlyLamportChange`, `ReadonlyDataModified`, `DuplicateAccountIndex`, `ExecutableModified`, "
    "`RentEpochModified`, `NotEnoughAccountKeys`, `AccountDataSizeChanged`, `AccountNotExecutable`, "
    "`AccountBorrowFailed`, `AccountBorrowOutstanding`, `DuplicateAccountOutOfSync`, `Custom`, "
    "`InvalidError`, `ExecutableDataModified`, `ExecutableLamportChange`, "
    "`ExecutableAccountNotRentExempt`, `UnsupportedProgramId`, `CallDepth`, `MissingAccount`, "
    "`ReentrancyNotAllowed`, `MaxSeedLengthExceeded`, `InvalidSeeds`, `InvalidRealloc`, "
    "`ComputationalBudgetExceeded`, `PrivilegeEscalation`, `ProgramEnvironmentSetupFailure`, "
    "`ProgramFailedToComplete`, `ProgramFailedToCompile`, `Immutable`, `IncorrectAuthority`, "
    "`BorshIoError`, `AccountNotRentExempt`, `InvalidAccountOwner`, `ArithmeticOverflow`, "
    "`UnsupportedSysvar`, `IllegalOwner`, `MaxAccountsDataAllocationsExceeded`, "
    "`MaxAccountsExceeded`, `MaxInstructionTraceLengthExceeded`, "
    "`BuiltinProgramsMustConsumeComputeUnits`";

TEST(TransactionErrorJson, AcceptedForms) {
  // A unit variant is also read from a one-key map whose value is null.
  EXPECT_EQ(tx_error_of(R"({"BlockhashNotFound":null})"), "<read: BlockhashNotFound>");
  // In the set-aside context an empty map is accepted for a unit variant as well; the direct
  // context rejects this same input in ReadingFailures.
  EXPECT_EQ(tx_error_of(R"({"BlockhashNotFound":{}})", Context::aside()), "<read: BlockhashNotFound>");
  EXPECT_EQ(tx_error_of(R"({"InstructionError":[0,{"Custom":6000}]})", Context::aside()),
            "<read: InstructionError(0, Custom(6000))>");
  // The set-aside leniency reaches the nested instruction error too.
  EXPECT_EQ(tx_error_of(R"({"InstructionError":[9,{"InvalidSeeds":{}}]})", Context::aside()),
            "<read: InstructionError(9, InvalidSeeds)>");
  EXPECT_EQ(tx_error_of(R"({"InstructionError":[9,{"InvalidSeeds":null}]})"),
            "<read: InstructionError(9, InvalidSeeds)>");
  // Unknown fields in a struct variant are skipped, and the struct may also be given as a
  // one-element array in field order.
  EXPECT_EQ(tx_error_of(R"({"InsufficientFundsForRent":{"x":[],"account_index":3}})"),
            "<read: InsufficientFundsForRent { account_index: 3 }>");
  EXPECT_EQ(tx_error_of(R"({"InsufficientFundsForRent":[3]})"),
            "<read: InsufficientFundsForRent { account_index: 3 }>");
  EXPECT_EQ(tx_error_of(R"({"ProgramExecutionTemporarilyRestricted":[255]})"),
            "<read: ProgramExecutionTemporarilyRestricted { account_index: 255 }>");
}

TEST(TransactionErrorJson, ReadingFailures) {
  // Each expected text is exact. Variant names are case- and space-sensitive; maps must hold
  // exactly one key; tuple variants need exactly two elements and struct variants one. Numbers are
  // range- and type-checked, so 256 and -1 fail u8, 4294967296 fails u32, and 1.0 is refused as a
  // float. Struct fields are matched by their exact name, so accountIndex counts as missing.
  const std::pair<const char*, std::string> cases[] = {
      {R"("accountInUse")", std::string("unknown variant `accountInUse`, expected one of ") + all_transaction_names},
      {R"("AccountInUse ")", std::string("unknown variant `AccountInUse `, expected one of ") + all_transaction_names},
      {R"({"Nope":null})", std::string("unknown variant `Nope`, expected one of ") + all_transaction_names},
      {R"({"BlockhashNotFound":1})", "invalid type: integer `1`, expected unit"},
      {R"({"BlockhashNotFound":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"AccountInUse":null,"BlockhashNotFound":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"("InstructionError")", "invalid type: unit variant, expected tuple variant"},
      {R"({"InstructionError":{"0":1}})", "invalid type: map, expected tuple variant"},
      {R"({"InstructionError":[]})",
       "invalid length 0, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError":[0]})",
       "invalid length 1, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError":[0,"InvalidArgument",1]})", "invalid length 3, expected fewer elements in array"},
      {R"({"InstructionError":[256,"InvalidArgument"]})", "invalid value: integer `256`, expected u8"},
      {R"({"InstructionError":[-1,"InvalidArgument"]})", "invalid value: integer `-1`, expected u8"},
      {R"({"InstructionError":[0,{"Custom":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"InstructionError":[0,"Custom"]})", "invalid type: unit variant, expected newtype variant"},
      {R"({"InstructionError":[0,"invalidArgument"]})",
       std::string("unknown variant `invalidArgument`, expected one of ") + all_instruction_names},
      {R"("DuplicateInstruction")", "invalid type: unit variant, expected newtype variant"},
      {R"({"DuplicateInstruction":"1"})", R"(invalid type: string "1", expected u8)"},
      {R"({"DuplicateInstruction":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"("InsufficientFundsForRent")", "invalid type: unit variant, expected struct variant"},
      {R"({"InsufficientFundsForRent":1})", "invalid type: integer `1`, expected struct variant"},
      {R"({"InsufficientFundsForRent":{"accountIndex":1}})", "missing field `account_index`"},
      {R"({"InsufficientFundsForRent":{"account_index":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"InsufficientFundsForRent":[]})",
       "invalid length 0, expected struct variant TransactionError::InsufficientFundsForRent with 1 "
       "element"},
      {R"({"InsufficientFundsForRent":[1,2]})", "invalid length 2, expected fewer elements in array"},
      {R"({"ProgramExecutionTemporarilyRestricted":[]})",
       "invalid length 0, expected struct variant "
       "TransactionError::ProgramExecutionTemporarilyRestricted with 1 element"},
  };
  // The input is streamed on failure so the failing case is named.
  for (const auto& [text, error] : cases) EXPECT_EQ(tx_error_of(text), error) << text;

  // Read from a set-aside value (inside a status record) only the too-many text changes.
  EXPECT_EQ(tx_error_of(R"({"InstructionError":[0,"InvalidArgument",1]})", Context::aside()),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(tx_error_of(R"({"InsufficientFundsForRent":[1,2]})", Context::aside()),
            "invalid length 2, expected 1 element in sequence");
  // The set-aside leniency covers only an empty map; a map with any member is still refused for a
  // unit variant.
  EXPECT_EQ(tx_error_of(R"({"BlockhashNotFound":{"a":null}})", Context::aside()), "invalid type: map, expected unit");
}

TEST(InstructionErrorJson, ReadingFailures) {
  // The u32 maximum and an empty string read successfully, bounding the failures below.
  EXPECT_EQ(ix_error_of(R"({"Custom":4294967295})"), "<read: Custom(4294967295)>");
  EXPECT_EQ(ix_error_of(R"({"BorshIoError":""})"), R"(<read: BorshIoError("")>)");
  // Instruction reading follows the same rules: near-miss names list every instruction kind,
  // Custom takes only a non-negative integer within u32, BorshIoError needs a string, a unit kind
  // refuses a boolean, maps need exactly one key, and a bare number is neither string nor map.
  const std::pair<const char*, std::string> cases[] = {
      {R"("GenericErrors")", std::string("unknown variant `GenericErrors`, expected one of ") + all_instruction_names},
      {R"({"Custom":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"Custom":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"Custom":null})", "invalid type: null, expected u32"},
      {R"("BorshIoError")", "invalid type: unit variant, expected newtype variant"},
      {R"({"BorshIoError":5})", "invalid type: integer `5`, expected a string"},
      {R"({"InvalidArgument":false})", "invalid type: boolean `false`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Custom":1,"GenericError":null})", "invalid value: map, expected map with a single key"},
      {"6000", "invalid type: integer `6000`, expected string or map"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ix_error_of(text), error) << text;
}

}  // namespace
