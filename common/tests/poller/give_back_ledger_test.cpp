// The ledger of give-backs after refused requeues.
#include "common/give_back_ledger.hpp"

#include <gtest/gtest.h>

namespace {

using common::poller::GiveBackLedger;
using Kind = GiveBackLedger::Kind;

// A request is its kind, transaction hash and account address together.
TEST(GiveBackLedger, CountsEachRequestApartUntilItIsSettled) {
  GiveBackLedger ledger;
  ledger.add(Kind::Swap, "tx-a", "account-1");
  ledger.add(Kind::Swap, "tx-a", "account-1");
  ledger.add(Kind::Swap, "tx-a", "account-2");
  ledger.add(Kind::Swap, "tx-b", "account-1");
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-a", "account-1"), 2u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-a", "account-2"), 1u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-b", "account-1"), 1u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-b", "account-2"), 0u);

  ledger.forget(Kind::Swap, "tx-a", "account-1");
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-a", "account-1"), 0u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-a", "account-2"), 1u);
  ledger.add(Kind::Swap, "tx-a", "account-1");
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-a", "account-1"), 1u);
  EXPECT_EQ(ledger.size(), 3u);
}

// A claim and a sweep (or a swap and a withdrawal) of the same transaction and account are
// different requests: one's give-backs are not the other's, nor does settling one clear the other.
TEST(GiveBackLedger, KindsOfOneTransactionAndAccountCountApart) {
  GiveBackLedger ledger;
  const Kind kinds[] = {Kind::Swap, Kind::Withdrawal, Kind::Claim, Kind::Sweep};
  for (std::uint32_t i = 0; i < 4; ++i) {
    for (std::uint32_t n = 0; n <= i; ++n) ledger.add(kinds[i], "tx", "account");
  }
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ledger.count(kinds[i], "tx", "account"), i + 1) << i;
  EXPECT_EQ(ledger.size(), 4u);

  ledger.forget(Kind::Claim, "tx", "account");
  EXPECT_EQ(ledger.count(Kind::Claim, "tx", "account"), 0u);
  EXPECT_EQ(ledger.count(Kind::Sweep, "tx", "account"), 4u);
  EXPECT_EQ(ledger.count(Kind::Withdrawal, "tx", "account"), 2u);
  EXPECT_EQ(ledger.size(), 3u);
}

// A request that keeps being given back stays counted however many others come and go; the
// one given back longest ago (settled elsewhere, most likely) makes room.
TEST(GiveBackLedger, PastItsBoundForgetsTheRequestGivenBackLongestAgo) {
  GiveBackLedger ledger(3);
  ledger.add(Kind::Swap, "tx-kept", "account");
  for (int i = 0; i < 10; ++i) {
    ledger.add(Kind::Swap, "tx-" + std::to_string(i), "account");
    ledger.add(Kind::Swap, "tx-kept", "account");
    EXPECT_LE(ledger.size(), 3u);
  }
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-kept", "account"), 11u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-9", "account"), 1u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-8", "account"), 1u);
  EXPECT_EQ(ledger.count(Kind::Swap, "tx-7", "account"), 0u);
  EXPECT_EQ(ledger.size(), 3u);
}

}  // namespace
