// Filling completion data from the request account, and the service names of the chains.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/poller.hpp"
#include "platform/log.hpp"
#include "testing/broker_env.hpp"
#include "poller/road.hpp"

namespace {

namespace ss = common::shared_struct;
using orvane_cross_chain_primitives::types::chain::ChainId;
using poller_testing::run_async;

// Expected as the swap's input mint when the USDC flag is set and as its output mint otherwise, on
// chain 8453.
constexpr const char* kBaseUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";

// Copies the raw bytes of `text` at `offset` with no terminator; the account layouts are zeroed
// first, so shorter text stays NUL-padded.
template <typename Bytes>
void put(Bytes& bytes, std::size_t offset, std::string_view text) {
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}
template <typename Bytes>
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t v) {
  // Writes little-endian: 8453 (0x2105) becomes bytes 05 21 00 00 at offsets 44 to 47.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <typename Bytes>
void put_user(Bytes& bytes) {
  // Fills the 32 user bytes at offsets 12 to 43 with 1..32, the same bytes `user_key` builds, so a
  // filled completion's user can be compared with it.
  for (std::size_t i = 0; i < 32; ++i) bytes[12 + i] = static_cast<std::uint8_t>(i + 1);
}
orvane_pubkey::Pubkey user_key() {
  orvane_pubkey::Pubkey::Bytes key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return orvane_pubkey::Pubkey::new_from_array(key);
}

// Twenty characters plus twelve NULs make a 32-byte id, so the test can check that trailing NULs
// survive the fill.
const std::string kSwapId = std::string("swap-request-id-0001") + std::string(12, '\0');

// Builds a swap account from a zeroed layout: tag 1 at byte 0, user, chain at 44, id at 192, mint
// at 416 and the USDC-input flag at 544.
ss::SwapRequest swap_account(std::uint32_t chain, bool usdc_is_input, std::string_view mint = "MINT-T",
                             std::string_view id = kSwapId) {
  ss::SwapRequest::Bytes b{};
  b[0] = 1;
  put_user(b);
  put_u32(b, 44, chain);
  put(b, 192, id);
  put(b, 416, mint);
  b[544] = usdc_is_input ? 7 : 0;
  return ss::SwapRequest(b);
}

// Same layout start as a swap with tag 2, but the origin mint sits at offset 320.
ss::WithdrawalRequest withdrawal_account(std::uint32_t chain, std::string_view id, std::string_view mint = "ORIGIN") {
  ss::WithdrawalRequest::Bytes b{};
  b[0] = 2;
  put_user(b);
  put_u32(b, 44, chain);
  put(b, 192, id);
  put(b, 320, mint);
  return ss::WithdrawalRequest(b);
}

// Its empty fields are the ones the fill overwrites from the account; the hash and amount must
// come back untouched.
ss::CompleteSwap placeholder_swap() {
  return ss::CompleteSwap{.chain_id = ChainId::Sui,
                          .transaction_hash = "tx-1",
                          .swap_request_id = "",
                          .user = orvane_pubkey::Pubkey::new_unique(),
                          .input_mint = "",
                          .output_mint = "",
                          .output_amount = *ss::U256::from_dec_str("5")};
}
ss::CompleteWithdrawal placeholder_withdrawal() {
  return ss::CompleteWithdrawal{.chain_id = ChainId::Sui,
                                .transaction_hash = "tx-2",
                                .user = orvane_pubkey::Pubkey::new_unique(),
                                .withdrawal_request_id = "",
                                .origin_mint = ""};
}

// Runs the fill coroutine to completion on the calling thread and hands back its result.
platform::Result<ss::CompleteData> fill(ss::RequestData account, ss::CompleteData data) {
  return run_async(common::poller::fill_complete_data(std::move(account), std::move(data)));
}

class Filling : public ::testing::Test {
 protected:
  // Log lines are gathered under a mutex because the writer may be called from threads other than
  // the test's.
  void SetUp() override {
    platform::log::Settings settings;
    settings.filter = platform::log::Filter::parse("info");
    settings.colour = false;
    settings.writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    platform::log::reinstall(std::move(settings));
  }
  // Reinstalls default settings so the writer, which captures this fixture, is not used after the
  // fixture is gone.
  void TearDown() override { platform::log::reinstall(platform::log::Settings{}); }
  std::size_t lines_with(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(Filling, SwapTakesTheAccountsFieldsAndKeepsTheCheckedOnes) {
  // Runs once per flag value, which is why each log line below is expected twice.
  for (const bool usdc_is_input : {true, false}) {
    SCOPED_TRACE(usdc_is_input);
    auto got = fill(swap_account(8453, usdc_is_input), placeholder_swap());
    ASSERT_TRUE(got) << got.error().text();
    const auto& swap = std::get<ss::CompleteSwap>(*got);
    EXPECT_EQ(swap.chain_id, ChainId::Base);
    EXPECT_EQ(swap.user, user_key());
    EXPECT_EQ(swap.swap_request_id, kSwapId);  // the NUL bytes stay
    EXPECT_EQ(swap.input_mint, usdc_is_input ? kBaseUsdc : "MINT-T");
    EXPECT_EQ(swap.output_mint, usdc_is_input ? "MINT-T" : kBaseUsdc);
    EXPECT_EQ(swap.transaction_hash, "tx-1");
    EXPECT_EQ(swap.output_amount, *ss::U256::from_dec_str("5"));
  }
  EXPECT_EQ(lines_with("INFO common::poller: Filling complete data"), 2u);
  EXPECT_EQ(lines_with("INFO common::poller: Complete data filled: CompleteSwap { chain_id: Base"), 2u);
}

TEST_F(Filling, WithdrawalTakesTheAccountsFields) {
  const std::string id = std::string("withdrawal-0001") + std::string(17, '\0');
  auto got = fill(withdrawal_account(42161, id), placeholder_withdrawal());
  ASSERT_TRUE(got) << got.error().text();
  const auto& w = std::get<ss::CompleteWithdrawal>(*got);
  EXPECT_EQ(w.chain_id, ChainId::Arbitrum);
  EXPECT_EQ(w.user, user_key());
  EXPECT_EQ(w.withdrawal_request_id, id);
  EXPECT_EQ(w.origin_mint, "ORIGIN");
  EXPECT_EQ(w.transaction_hash, "tx-2");
  // Unlike a swap, a filled withdrawal writes no "Complete data filled" line.
  EXPECT_EQ(lines_with("Complete data filled"), 0u);
}

TEST_F(Filling, FailuresInTheirOrder) {
  // The leading 0xff byte makes the id invalid UTF-8 while keeping it 32 bytes long.
  const std::string bad_id = "\xff" + std::string(31, 'a');
  const struct {
    const char* name;
    ss::RequestData account;
    ss::CompleteData data;
    std::string error;
  } cases[] = {
      {"swap on a testnet without USDC", swap_account(902, true), placeholder_swap(), "Invalid chain id supplied: 902"},
      {"swap on no bridge chain", swap_account(7, false), placeholder_swap(), "Invalid chain ID"},
      {"swap mint not UTF-8", swap_account(101, true, "\xfe\xfe"), placeholder_swap(), "Invalid String"},
      {"swap: the id is tested before the chain", swap_account(7, true, "M", bad_id), placeholder_swap(),
       "Invalid swap request id: not UTF-8"},
      {"withdrawal: the chain is tested before the id", withdrawal_account(7, bad_id), placeholder_withdrawal(),
       "Invalid chain ID"},
      {"withdrawal id not UTF-8", withdrawal_account(900, bad_id), placeholder_withdrawal(),
       "Invalid withdrawal request id: not UTF-8"},
      {"swap completion for a withdrawal account", withdrawal_account(101, "id"), placeholder_swap(),
       "Complete data does not match the request account: CompleteSwap for a WithdrawalRequest"},
      {"withdrawal completion for a swap account", swap_account(101, true), placeholder_withdrawal(),
       "Complete data does not match the request account: CompleteWithdrawal for a SwapRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fill(c.account, c.data);
    // No failing case may reach the success log, checked after the loop.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(lines_with("Complete data filled"), 0u);
}

TEST_F(Filling, ClaimsAndSweepsPassUnchanged) {
  const ss::CompleteData claim = ss::CompleteClaim{ChainId::Sui, "tx-3", orvane_pubkey::Pubkey::new_unique()};
  const ss::CompleteData sweep = ss::CompleteSweep{ChainId::Sui, "tx-4", orvane_pubkey::Pubkey::new_unique()};
  // Claims and sweeps come back equal even for accounts that would fail a swap or withdrawal fill
  // (chain 7, a non-UTF-8 id) and for a deposit account.
  for (const ss::RequestData& account :
       {ss::RequestData(swap_account(7, true)), ss::RequestData(withdrawal_account(7, "\xff")),
        ss::RequestData(ss::DepositRequest(ss::DepositRequest::Bytes{}))}) {
    EXPECT_EQ(fill(account, claim), claim);
    EXPECT_EQ(fill(account, sweep), sweep);
  }
}

TEST(ServiceName, ByChainId) {
  const struct {
    std::uint32_t chain;
    const char* name;
  } known[] = {{101, "sui-poller-service"},
               {900, "solana-poller-service"},
               {8453, "base-poller-service"},
               {42161, "arbitrum-poller-service"}};
  for (const auto& k : known) EXPECT_EQ(common::poller::service_name(k.chain), k.name);
  // These ids have no service name, and each error message carries the id in decimal.
  for (const std::uint32_t chain : {902u, 84532u, 7u, 0u}) {
    auto got = common::poller::service_name(chain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Unknown chain id: " + std::to_string(chain));
  }
}

}  // namespace
