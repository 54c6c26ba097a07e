// The ledger of give-backs after refused requeues.
#include "common/give_back_ledger.hpp"

#include <gtest/gtest.h>

namespace {

using common::poller::GiveBackLedger;

// A request is its transaction hash and its account address together.
TEST(GiveBackLedger, CountsEachRequestApartUntilItIsSettled) {
  GiveBackLedger ledger;
  ledger.add("tx-a", "account-1");
  ledger.add("tx-a", "account-1");
  ledger.add("tx-a", "account-2");
  ledger.add("tx-b", "account-1");
  EXPECT_EQ(ledger.count("tx-a", "account-1"), 2u);
  EXPECT_EQ(ledger.count("tx-a", "account-2"), 1u);
  EXPECT_EQ(ledger.count("tx-b", "account-1"), 1u);
  EXPECT_EQ(ledger.count("tx-b", "account-2"), 0u);

  ledger.forget("tx-a", "account-1");
  EXPECT_EQ(ledger.count("tx-a", "account-1"), 0u);
  EXPECT_EQ(ledger.count("tx-a", "account-2"), 1u);
  ledger.add("tx-a", "account-1");
  EXPECT_EQ(ledger.count("tx-a", "account-1"), 1u);
  EXPECT_EQ(ledger.size(), 3u);
}

// A request that keeps being given back stays counted however many others come and go; the
// one given back longest ago (settled elsewhere, most likely) makes room.
TEST(GiveBackLedger, PastItsBoundForgetsTheRequestGivenBackLongestAgo) {
  GiveBackLedger ledger(3);
  ledger.add("tx-kept", "account");
  for (int i = 0; i < 10; ++i) {
    ledger.add("tx-" + std::to_string(i), "account");
    ledger.add("tx-kept", "account");
    EXPECT_LE(ledger.size(), 3u);
  }
  EXPECT_EQ(ledger.count("tx-kept", "account"), 11u);
  EXPECT_EQ(ledger.count("tx-9", "account"), 1u);
  EXPECT_EQ(ledger.count("tx-8", "account"), 1u);
  EXPECT_EQ(ledger.count("tx-7", "account"), 0u);
  EXPECT_EQ(ledger.size(), 3u);
}

}  // namespace
