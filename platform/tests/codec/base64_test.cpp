/*
 * Checks the strict base64 codec, which uses the standard alphabet with padding. The RFC 4648
 * vectors must round-trip, and anything not in canonical padded form must be refused. Refusals are
 * told apart by kind: length, byte or padding, and a bad byte also carries its offset.
 */
#include "platform/codec/base64.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::codec::Base64Error;
using platform::codec::base64_decode;
using platform::codec::base64_encode;
using Kind = platform::codec::Base64Error::Kind;

// Copies a string's characters into bytes so plain-text vectors can be passed to base64_encode.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsTheRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), text);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes_of(plain));
  }
  // These bytes encode to the alphabet's two non-alphanumeric characters, so '+' and '/' are
  // checked on the way out.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
  // clang-format off
  const std::pair<std::string, Kind> cases[] = {
      {"Zg", Kind::InvalidLength},        // padding left off
      {"Zg=", Kind::InvalidLength},
      {"Zm9v\n", Kind::InvalidLength},
      {"Zm 9", Kind::InvalidByte},        // blank inside
      {"Zm-_", Kind::InvalidByte},        // URL-safe alphabet
      {"Zh==", Kind::InvalidPadding},     // non-zero trailing bits
      {"A===", Kind::InvalidPadding},     // a lone character
      {"====", Kind::InvalidPadding},
      {"Zg==Zg==", Kind::InvalidByte},    // data after the padding
  };
  // clang-format on
  for (const auto& [text, kind] : cases) {
    // "Zm9v\n" has a bad byte but fails as InvalidLength, so the length check must come before the
    // byte check.
    const auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), kind) << text;
  }
  // The blank in "Zm 9" sits at byte index 2.
  EXPECT_EQ(base64_decode("Zm 9").error().offset(), 2u);
}

TEST(Base64, RefusesEveryByteOutsideTheAlphabet) {
  // libsodium alone reads "QU\xC3\xA9" as "QU//".
  EXPECT_EQ(base64_decode("QU\xC3\xA9").error(), Base64Error(Kind::InvalidByte, 2));
  // Every byte other than letters, digits, '+', '/' and '=' goes at offset 3 of an eight-character
  // string, so the length is valid and the only possible error is InvalidByte at 3.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (std::isalnum(b) || c == '+' || c == '/' || c == '=') continue;
    const auto r = base64_decode(std::string("AAA") + c + "AAAA");
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error(), Base64Error(Kind::InvalidByte, 3)) << b;
  }
}

}  // namespace
