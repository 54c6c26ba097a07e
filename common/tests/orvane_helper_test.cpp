/*
 * Tests two helpers: the USDC mint lookup, which gives an address for known chain ids and an error
 * naming the id for any other, and the byte-to-string conversion, which drops zero bytes and fails
 * on bytes that are not valid UTF-8.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/helpers/orvane_helper.hpp"

namespace {

namespace oh = common::helpers::orvane_helper;

TEST(UsdcMint, KnownChainsAndTheRest) {
  EXPECT_EQ(oh::get_chain_usdc_mint(900).value(), "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
  EXPECT_EQ(oh::get_chain_usdc_mint(8453).value(), "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  EXPECT_EQ(oh::get_chain_usdc_mint(42161).value(), "0xaf88d065e77c8cC2239327C5EDb3A432268e5831");
  const auto sui = oh::get_chain_usdc_mint(101).value();
  EXPECT_EQ(sui, "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC");
  // The length pins the whole tag: 66 characters of 0x-prefixed hex address, plus 12 for the
  // module and type suffix.
  EXPECT_EQ(sui.size(), 78u);
  // Nearby ids and both ends of the uint32 range must all fail, with the id printed in decimal.
  for (const std::uint32_t id : {902u, 84532u, 0u, 4294967295u}) {
    auto r = oh::get_chain_usdc_mint(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Invalid chain id supplied: " + std::to_string(id));
  }
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(BytesToString, RemovesEveryNulAndRejectsInvalidUtf8) {
  auto padded = bytes_of("USDC");
  padded.resize(128, 0);
  EXPECT_EQ(oh::bytes_to_string_without_padding(padded).value(), "USDC");
  EXPECT_EQ(oh::bytes_to_string_without_padding(std::vector<std::uint8_t>(128, 0)).value(), "");
  // Zero bytes between characters are dropped as well, not only trailing padding.
  EXPECT_EQ(oh::bytes_to_string_without_padding(std::vector<std::uint8_t>{'a', 0, 'b', 0}).value(), "ab");
  EXPECT_EQ(oh::bytes_to_string_without_padding(bytes_of("\xC3\xA9t\xC3\xA9")).value(), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(oh::bytes_to_string_without_padding({}).value(), "");

  // Every malformed input gives the same fixed error text.
  for (const auto& bad : {std::vector<std::uint8_t>{'a', 255, 0}, bytes_of("\xC3"), bytes_of("\xED\xA0\x80")}) {
    auto r = oh::bytes_to_string_without_padding(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Invalid String");
  }
}

}  // namespace
