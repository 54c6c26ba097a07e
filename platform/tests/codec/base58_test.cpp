/*
 * Checks the base58 codec against known byte and text pairs in both directions. It also checks
 * that encoding into a buffer sized by base58_max_encoded_len fits the largest value of several
 * lengths. Decoding takes a maximum output size and must refuse anything, value or leading zeros,
 * that would not fit it. Errors must report the first bad character with its byte index, both in
 * the display message and in the debug form.
 */
#include "platform/codec/base58.hpp"
#include "testing/hex.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using poller_testing::from_hex;

using platform::codec::Base58Error;
using platform::codec::base58_decode;
using platform::codec::base58_decode_into;
using platform::codec::base58_encode;

// One table row: the raw bytes written as hexadecimal, and the base58 text they must encode to.
struct Vector {
  const char* hex;
  const char* text;
};

// Bitcoin's published base58 vectors, leading zero bytes included.
constexpr Vector kVectors[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

TEST(Base58, EncodesAndDecodesTheBitcoinVectors) {
  for (const auto& v : kVectors) {
    const auto bytes = from_hex(v.hex);
    EXPECT_EQ(base58_encode(bytes), v.text) << v.hex;
    // The second argument caps the decoded size; 64 is above the longest row here (50 hex digits,
    // 25 bytes), so only a codec fault could make this fail.
    const auto back = base58_decode(v.text, 64);
    ASSERT_TRUE(back.has_value()) << v.text;
    EXPECT_EQ(*back, bytes) << v.text;
  }
}

TEST(Base58, EncodeIntoFitsTheLongestValueOfEachLength) {
  // Each length is filled with 0xFF, the largest value of that length and so its longest encoding;
  // lengths on either side of 32 and 64 test how the bound rounds.
  for (std::size_t n : {1u, 31u, 32u, 33u, 64u, 65u, 200u}) {
    const std::vector<std::uint8_t> ones(n, 0xFF);
    // The buffer is exactly the bound with no spare byte, so an encoding longer than the bound has
    // no room.
    std::string buf(platform::codec::base58_max_encoded_len(n), '\0');
    const auto len = platform::codec::base58_encode_into(ones, std::span<char>(buf.data(), buf.size()));
    EXPECT_LE(len, buf.size());
    // Only the first len characters are the encoding, and decoding with bound n requires the value
    // to fit back into n bytes.
    const auto back = base58_decode(std::string_view(buf.data(), len), n);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, ones);
  }
  // A base58 digit holds about 5.86 bits: 256 bits need ceil(256 / 5.86) = 44 characters and 512
  // bits need 88, so both bounds are tight.
  EXPECT_EQ(platform::codec::base58_max_encoded_len(32), 44u);
  EXPECT_EQ(platform::codec::base58_max_encoded_len(64), 88u);
}

TEST(Base58, RefusesValuesLargerThanTheBuffer) {
  // A 32-byte target; each leading '1' stands for one zero byte, so the size check must count
  // those as well as the numeric value.
  std::array<std::uint8_t, 32> out{};
  // 44 'z' need 33 bytes; 33 '1' are 33 zero bytes.
  EXPECT_EQ(base58_decode_into(std::string(44, 'z'), out).error(), Base58Error::buffer_too_small());
  EXPECT_EQ(base58_decode_into(std::string(33, '1'), out).error(), Base58Error::buffer_too_small());
  // Exactly 32 zero bytes fill the buffer, and the success value is the number of bytes written.
  EXPECT_EQ(base58_decode_into(std::string(32, '1'), out).value(), 32u);
  // A bound of zero refuses even the one-byte value that "2g" decodes to.
  EXPECT_EQ(base58_decode("2g", 0).error(), Base58Error::buffer_too_small());
}

TEST(Base58, ReportsTheFirstBadCharacterWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Control characters and the quote are shown escaped, and a byte of a multi-byte UTF-8 sequence
  // is reported as non-ASCII at its first byte, not as a character.
  const Case cases[] = {
      {"abc0", "provided string contained invalid character '0' at byte 3"},
      {"O", "provided string contained invalid character 'O' at byte 0"},
      {"1I", "provided string contained invalid character 'I' at byte 1"},
      {"22l", "provided string contained invalid character 'l' at byte 2"},
      {"2 ", "provided string contained invalid character ' ' at byte 1"},
      {"2'", "provided string contained invalid character '\\'' at byte 1"},
      {std::string("2\n"), "provided string contained invalid character '\\n' at byte 1"},
      {std::string("2\x01", 2), "provided string contained invalid character '\\u{1}' at byte 1"},
      {"2\xc3\xa9", "provided string contained non-ascii character starting at byte 1"},
  };
  for (const auto& c : cases) {
    const auto r = base58_decode(c.text, 64);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(Base58Error::buffer_too_small().to_string(),
            "buffer provided to decode base58 encoded string into was too small");
}

// The debug form names the error case and its fields; it is separate from the to_string message
// checked above.
TEST(Base58, DebugFormNamesTheCase) {
  EXPECT_EQ(debug_form(Base58Error::invalid_character('0', 3)), "InvalidCharacter { character: '0', index: 3 }");
  EXPECT_EQ(debug_form(Base58Error::non_ascii_character(7)), "NonAsciiCharacter { index: 7 }");
  EXPECT_EQ(debug_form(Base58Error::buffer_too_small()), "BufferTooSmall");
}

}  // namespace
