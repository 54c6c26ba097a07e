/*
 * Checks from_dec_str's grammar and its two error kinds. It also checks the decimal and by-halves
 * forms at zero, at the 128-bit boundary and at the largest value.
 */
#include "orvane_cross_chain_primitives/types/u256.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/debug.hpp"

namespace {

using orvane_cross_chain_primitives::types::u256::FromDecStrErr;
using orvane_cross_chain_primitives::types::u256::U256;

// kMax and kTwoTo256 have 78 digits each and differ only in the last digit. kTwoTo256 therefore
// passes the length check and is refused only by the 512-bit comparison.
const std::string kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
const std::string kTwoTo256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
const std::string kTwoTo128 = "340282366920938463463374607431768211456";

TEST(U256Parse, AcceptsOptionalPlusAndDigitsUpToTheMaximum) {
  // Leading zeros are stripped before the 78-digit length check, so two hundred zeros and a 7
  // still read as 7; "000" strips to nothing and returns zero.
  const std::pair<std::string, std::string> ok[] = {
      {"+5", "5"},
      {"0012", "12"},
      {"0", "0"},
      {"000", "0"},
      {kMax, kMax},
      {"+" + kMax, kMax},
      {std::string(200, '0') + "7", "7"},
  };
  for (const auto& [text, decimal] : ok) {
    const auto v = U256::from_dec_str(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->to_string(), decimal) << text;
  }
}

TEST(U256Parse, RefusesEverythingElse) {
  // kMax + "0" has 79 significant digits and is refused by the length check before any arithmetic;
  // a non-ASCII digit is outside '0'-'9' and counts as InvalidCharacter.
  const std::pair<std::string, FromDecStrErr> bad[] = {
      {"", FromDecStrErr::InvalidCharacter},      {"+", FromDecStrErr::InvalidCharacter},
      {"-1", FromDecStrErr::InvalidCharacter},    {"1e3", FromDecStrErr::InvalidCharacter},
      {" 5", FromDecStrErr::InvalidCharacter},    {"5 ", FromDecStrErr::InvalidCharacter},
      {"++5", FromDecStrErr::InvalidCharacter},   {"0x10", FromDecStrErr::InvalidCharacter},
      {"١", FromDecStrErr::InvalidCharacter},     {kTwoTo256, FromDecStrErr::InvalidLength},
      {kMax + "0", FromDecStrErr::InvalidLength},
  };
  for (const auto& [text, error] : bad) {
    const auto v = U256::from_dec_str(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error(), error) << text;
  }
}

TEST(U256Forms, DisplayAndDebugByHalves) {
  EXPECT_EQ(U256().to_string(), "0");
  EXPECT_EQ(platform::debug(U256()), "U256([0, 0])");
  EXPECT_EQ(platform::debug(U256(5)), "U256([5, 0])");

  // This value has 39 decimal digits and splits into 0 in the low half and 1 in the high half.
  const auto two128 = U256::from_dec_str(kTwoTo128).value();
  EXPECT_EQ(two128.to_string().size(), 39u);
  EXPECT_EQ(platform::debug(two128), "U256([0, 1])");
  EXPECT_EQ(two128, U256::from_halves(0, 1));

  const auto max = U256::from_dec_str(kMax).value();
  EXPECT_EQ(max.to_string().size(), 78u);
  EXPECT_EQ(platform::debug(max),
            "U256([340282366920938463463374607431768211455, 340282366920938463463374607431768211455])");

  // Values with zero runs inside the 19-digit chunks of the printer.
  for (const std::string text : {"10000000000000000000", "10000000000000000000000000000000000000001",
                                 "9999999999999999999", "1000000000000000000000000000000000000000000000000000000"}) {
    // For 10^19 the low 19-digit chunk is zero while a higher chunk remains, so the printer must
    // emit all nineteen zeros before the leading 1. Nineteen nines fill exactly one chunk.
    EXPECT_EQ(U256::from_dec_str(text)->to_string(), text);
  }
  EXPECT_LT(U256(5), two128);
}

}  // namespace
