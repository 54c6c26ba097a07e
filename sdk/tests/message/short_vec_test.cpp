/*
 * Tests the short_vec length prefix. write_len appends a length as seven bits per byte, lowest
 * group first, with the high bit set on every byte except the last. prefix_size gives the number
 * of bytes in that prefix, and serialize writes a byte list after its prefix; lengths above 65535
 * are refused.
 */
#include "orvane_short_vec/short_vec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
  std::size_t value;
  Bytes encoded;
};

TEST(ShortVec, EncodesAtTheGroupBoundaries) {
  // For example, 300 is 0b10_0101100, so the low group 0x2C with the continue bit gives 0xAC,
  // followed by 2.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out{0xEE};  // appends, never overwrites
    orvane_short_vec::write_len(out, static_cast<std::uint16_t>(c.value));
    Bytes expected{0xEE};
    expected.insert(expected.end(), c.encoded.begin(), c.encoded.end());
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(orvane_short_vec::prefix_size(c.value).has_value());
    EXPECT_EQ(*orvane_short_vec::prefix_size(c.value), c.encoded.size());
  }
}

TEST(ShortVec, RefusesLengthsAboveSixteenBits) {
  auto size = orvane_short_vec::prefix_size(65536);
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().text(), "length larger than u16");

  const Bytes big(65536, 0x5A);
  Bytes out{0x01};
  auto written = orvane_short_vec::serialize(big, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "length larger than u16");
  EXPECT_EQ(out, Bytes{0x01});  // nothing partial
}

TEST(ShortVec, SerializesAByteListWithItsPrefix) {
  const Bytes data(200, 0x07);
  Bytes out;
  ASSERT_TRUE(orvane_short_vec::serialize(data, out).has_value());
  ASSERT_EQ(out.size(), 202u);
  // 200 needs two groups: its low seven bits, 72, with the continue bit give 0xC8, then 1; the 200
  // data bytes follow.
  EXPECT_EQ(out[0], 0xC8);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x07);
}

}  // namespace
