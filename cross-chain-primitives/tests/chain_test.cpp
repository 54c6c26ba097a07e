/*
 * Checks that chain_id_try_from accepts exactly the six declared numbers, that they round-trip
 * through to_u32 with their names, and that it refuses the rest.
 */
#include "orvane_cross_chain_primitives/types/chain.hpp"

#include <gtest/gtest.h>

#include "platform/debug.hpp"

namespace {

using orvane_cross_chain_primitives::error::Error;
using orvane_cross_chain_primitives::types::chain::chain_id_try_from;
using orvane_cross_chain_primitives::types::chain::ChainId;
using orvane_cross_chain_primitives::types::chain::to_u32;

TEST(ChainId, ConvertsEachKnownNumber) {
  const std::tuple<std::uint32_t, ChainId, const char*> known[] = {
      {101, ChainId::Sui, "Sui"},
      {900, ChainId::Solana, "Solana"},
      {902, ChainId::SolanaTestnet, "SolanaTestnet"},
      {8453, ChainId::Base, "Base"},
      {42161, ChainId::Arbitrum, "Arbitrum"},
      {84532, ChainId::BaseTestnet, "BaseTestnet"},
  };
  for (const auto& [number, id, name] : known) {
    const auto got = chain_id_try_from(number);
    ASSERT_TRUE(got.has_value()) << number;
    EXPECT_EQ(*got, id);
    EXPECT_EQ(to_u32(*got), number);
    EXPECT_EQ(platform::debug(*got), name);
  }
}

TEST(ChainId, RefusesEveryOtherNumber) {
  // The list has zero, the largest u32 and neighbours of declared numbers: 100 and 102 around 101,
  // 901, 8452 and 84533. Each falls to the default branch and yields InvalidChainId.
  for (std::uint32_t number : {0u, 100u, 102u, 901u, 8452u, 84533u, 4294967295u}) {
    const auto got = chain_id_try_from(number);
    ASSERT_FALSE(got.has_value()) << number;
    EXPECT_EQ(got.error(), Error::invalid_chain_id());
    EXPECT_EQ(got.error().to_string(), "Invalid chain ID");
  }
}

}  // namespace
