/*
 * Pins the debug text of each CompleteData case, the display texts and case names of the
 * chain-logic error enumeration and the request type, and which shapes the PollerLogic concept
 * accepts at compile time. The debug form of a variant wraps the case's own struct form in the
 * case name, so each expectation spells out both layers. Texts print quoted and escaped, chain ids
 * print by case name and amounts print as their two halves.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_struct.hpp"
#include "platform/debug.hpp"

namespace {

namespace ss = common::shared_struct;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using orvane_cross_chain_primitives::types::chain::ChainId;
using orvane_cross_chain_primitives::types::u256::U256;
using orvane_pubkey::Pubkey;

const std::string kZeroKey(32, '1');  // base58 of 32 zero bytes

// The bytes run 1, 8, 15, ... up to 31 * 7 + 1 = 218, so no cast wraps; the tests compare against
// this key's own to_string rather than a fixed text.
Pubkey some_key() {
  Pubkey::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return Pubkey::new_from_array(bytes);
}

TEST(CompleteDataDebug, EachCaseOnOneLineWithTextsQuotedAndEscaped) {
  const Pubkey key = some_key();
  const std::string k = key.to_string();

  // The hash holds a quote, a backslash and a newline, and the request id holds a tab, so the
  // expectation must show them as \", \\, \n and \t inside the quotes; the empty output_mint
  // prints as two bare quotes.
  const ss::CompleteData swap = ss::CompleteSwap{
      .chain_id = ChainId::Base,
      .transaction_hash = "a\"b\\c\nd",
      .swap_request_id = "req\t1",
      .user = Pubkey(),
      .input_mint = "in",
      .output_mint = "",
      .output_amount = U256(5),
  };
  // The outer CompleteSwap(...) is the variant's case name around the struct's own form, and
  // U256(5) prints its low half first, giving [5, 0].
  EXPECT_EQ(platform::debug(swap),
            "CompleteSwap(CompleteSwap { chain_id: Base, transaction_hash: \"a\\\"b\\\\c\\nd\", swap_request_id: "
            "\"req\\t1\", user: " +
                kZeroKey + ", input_mint: \"in\", output_mint: \"\", output_amount: U256([5, 0]) })");

  const ss::CompleteData withdrawal = ss::CompleteWithdrawal{
      .chain_id = ChainId::Arbitrum,
      .transaction_hash = "0xabc",
      .user = key,
      .withdrawal_request_id = "wid",
      .origin_mint = "USDC",
  };
  EXPECT_EQ(platform::debug(withdrawal),
            "CompleteWithdrawal(CompleteWithdrawal { chain_id: Arbitrum, transaction_hash: \"0xabc\", user: " + k +
                ", withdrawal_request_id: \"wid\", origin_mint: \"USDC\" })");

  const ss::CompleteData claim = ss::CompleteClaim{
      .chain_id = ChainId::Sui,
      .transaction_hash = "abc",
      .request_account_address = key,
  };
  EXPECT_EQ(platform::debug(claim),
            "CompleteClaim(CompleteClaim { chain_id: Sui, transaction_hash: \"abc\", "
            "request_account_address: " +
                k + " })");
  // Taking the struct out of the variant drops the outer case-name wrapper, so only the struct
  // form remains.
  EXPECT_EQ(platform::debug(std::get<ss::CompleteClaim>(claim)),
            "CompleteClaim { chain_id: Sui, transaction_hash: \"abc\", request_account_address: " + k + " }");

  // Giving the length 5 keeps the embedded NUL byte, which must then print as \0 followed by the
  // plain x.
  const ss::CompleteData sweep = ss::CompleteSweep{
      .chain_id = ChainId::SolanaTestnet,
      .transaction_hash = std::string("nul\0x", 5),
      .deposit_request_pda = key,
  };
  EXPECT_EQ(platform::debug(sweep),
            "CompleteSweep(CompleteSweep { chain_id: SolanaTestnet, transaction_hash: "
            "\"nul\\0x\", deposit_request_pda: " +
                k + " })");
}

// from_halves(3, 1) puts 3 in the low half and 1 in the high half; the debug form lists low before
// high, so the text reads [3, 1].
TEST(CompleteDataDebug, AmountPrintsItsLowThenHighHalves) {
  ss::CompleteSwap swap{};
  swap.chain_id = ChainId::Sui;
  swap.output_amount = U256::from_halves(3, 1);
  const std::string text = platform::debug(swap);
  EXPECT_NE(text.find(", output_amount: U256([3, 1]) }"), std::string::npos) << text;
}

// Appending to the copy's hash must leave the original's "t" as it was, so the two variants share
// no string storage.
TEST(CompleteDataCopy, IsDeep) {
  ss::CompleteSwap swap{};
  swap.transaction_hash = "t";
  ss::CompleteData original = swap;
  ss::CompleteData copy = original;
  std::get<ss::CompleteSwap>(copy).transaction_hash += "changed";
  EXPECT_EQ(std::get<ss::CompleteSwap>(original).transaction_hash, "t");
}

TEST(ChainLogicError, DisplayTextsAndCaseNames) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"TransactionNotFound", "Transaction not found"},
      {"TransactionFailedToDecode", "Transaction failed to decode"},
      {"TransactionFailed", "Transaction failed"},
      {"NoInstructionsFound", "No instructions found"},
      {"NoTransactionFound", "No transaction found"},
      {"NoTargetTokenFound", "No target token found"},
      {"NoEventsFound", "No events found"},
      {"NoLastEventFound", "No last event found"},
      {"NoParsedData", "No parsed data"},
      {"NotASwapEvent", "Not a swap event"},
      {"NoReceiptFound", "No receipt found"},
      {"NoOutputAmountFound", "No output amount found"},
      {"NoSwapEventFound", "No swap event found"},
  };
  // Index i is cast to the i-th enumerator, so the pairs must follow declaration order; a case
  // added anywhere but the end needs its pair added at the same place.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto e = static_cast<ss::Error>(i);
    EXPECT_EQ(platform::debug(e), expected[i].first);
    EXPECT_EQ(ss::to_string(e), expected[i].second);
    // The common error built from a case carries the display text and no causes.
    EXPECT_EQ(ss::to_error(e).text(), expected[i].second);
    EXPECT_TRUE(ss::to_error(e).causes().empty());
  }
}

TEST(RequestType, WordsAndCaseNames) {
  using T = TransactionExecutionRequestType;
  namespace tes = common::transaction_execution_struct;
  const std::vector<std::tuple<T, std::string, std::string>> expected = {
      {T::Swap, "swap", "Swap"},
      {T::Withdrawal, "withdrawal", "Withdrawal"},
      {T::Claim, "claim", "Claim"},
      {T::Sweep, "sweep", "Sweep"},
  };
  // from_case_name takes only the capitalised case name, so the lower-case word from to_string
  // must read back as nullopt.
  for (const auto& [type, word, name] : expected) {
    EXPECT_EQ(tes::to_string(type), word);
    EXPECT_EQ(tes::case_name(type), name);
    EXPECT_EQ(platform::debug(type), name);
    EXPECT_EQ(tes::from_case_name(name), type);
    EXPECT_EQ(tes::from_case_name(word), std::nullopt);
  }
}

// The shape a chain logic must have for the poller to take it.
struct FakeLogic {
  static boost::asio::awaitable<FakeLogic> create(std::string, std::uint64_t, std::uint32_t) { co_return FakeLogic{}; }
  boost::asio::awaitable<platform::Result<ss::CompleteData>> process_message(
      const ss::PollerMessage&, ss::RequestData, common::event_wrapper::EventWrapper) const {
    co_return ss::CompleteData(ss::CompleteClaim{});
  }
};
struct NoCheck {
  static boost::asio::awaitable<NoCheck> create(std::string, std::uint64_t, std::uint32_t) { co_return NoCheck{}; }
};
struct WrongResult {
  static boost::asio::awaitable<WrongResult> create(std::string, std::uint64_t, std::uint32_t) {
    co_return WrongResult{};
  }
  boost::asio::awaitable<ss::CompleteData> process_message(const ss::PollerMessage&, ss::RequestData,
                                                           common::event_wrapper::EventWrapper) const {
    co_return ss::CompleteData(ss::CompleteClaim{});
  }
};
// FakeLogic passes; NoCheck has no process_message and WrongResult returns CompleteData without
// the Result wrapper, so the concept refuses both.
static_assert(ss::PollerLogic<FakeLogic>);
static_assert(!ss::PollerLogic<NoCheck>);
static_assert(!ss::PollerLogic<WrongResult>);

}  // namespace
