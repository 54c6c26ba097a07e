/*
 * Tests the 64-byte signature: base58 parsing with the error text of each failure, its text and
 * format output, the display text of every SignatureError kind, and TypedSignature, a byte string
 * whose first byte names the signature type. A typed signature of 65 bytes with type byte 0 yields
 * the 64 bytes after that byte as its signature. Any other shape yields the SHA-512 digest of all
 * its bytes instead.
 */
#include "orvane_signature/signature.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/base58.hpp"
#include "platform/codec/digest.hpp"
#include "platform/debug.hpp"

namespace {

using orvane_signature::Signature;
using orvane_signature::SignatureError;
using orvane_signature::TypedSignature;
using Kind = SignatureError::Kind;

// Parses text that is expected to fail and returns the error's display text.
std::string error_text(std::string_view text) { return Signature::from_str(text).error().to_string(); }

TEST(SignatureParse, RefusesBadTextsWithTheirTexts) {
  const std::string max64("67rpwLCuS5DGA8KGZXKsVQ7dnPb9goRLoKfgGbLfQg9WoLUgNY77E2jT11fem3coV9nAkguBACzrU1iyZM4B8roQ");
  const std::string max63("2AFv15MNPuA84RmU66xw2uMzGipcVxNpzAffoacGVvjFue3CBmf633fAWuiP9cwL9C3z3CJiGgRSFjJfeEcA6QW");
  // max64 is the text of the all-0xFF signature, as the end of this test checks, which makes 88
  // the longest text a signature can have.
  ASSERT_EQ(max64.size(), 88u);

  // 89 '1's would also overflow the buffer, yet the error is about length, so text that is too
  // long is refused before it is decoded.
  EXPECT_EQ(error_text(std::string(89, '1')), "Invalid typed signature length");
  EXPECT_EQ(error_text(max63), "Invalid typed signature length");
  // Empty text gives a length error, not a decode error.
  EXPECT_EQ(error_text(""), "Invalid typed signature length");
  EXPECT_EQ(error_text(std::string(88, 'z')),
            "Base58 decode error: buffer provided to decode base58 encoded string into was too small");
  // Each leading '1' is one zero byte, so 65 of them overflow the 64-byte buffer even though the
  // text passes the length check.
  EXPECT_EQ(error_text(std::string(65, '1')),
            "Base58 decode error: buffer provided to decode base58 encoded string into was too small");
  // The index is the zero-based byte offset of the bad character.
  EXPECT_EQ(error_text("abcdI"), "Base58 decode error: provided string contained invalid character 'I' at byte 4");
  EXPECT_EQ(error_text("ab\xe2\x82\xac"),
            "Base58 decode error: provided string contained non-ascii character starting at byte 2");

  // '0' is outside the base58 alphabet, so decoding stops at index 0 and the error carries its
  // base58 cause, which kind and base58_error expose.
  const auto bad = Signature::from_str("0");
  EXPECT_EQ(bad.error().kind(), Kind::Base58DecodeError);
  EXPECT_EQ(*bad.error().base58_error(), platform::codec::Base58Error::invalid_character('0', 0));
  EXPECT_EQ(platform::debug(bad.error()), "Base58DecodeError(InvalidCharacter { character: '0', index: 0 })");
  EXPECT_EQ(platform::debug(Signature::from_str("").error()), "InvalidTypedSignatureLength");

  Signature::Bytes ff{};
  ff.fill(0xFF);
  EXPECT_EQ(Signature::from_str(max64).value(), Signature(ff));
}

TEST(SignatureForms, TextIsBareBase58AndReadsBack) {
  EXPECT_EQ(Signature().to_string(), std::string(64, '1'));
  Signature::Bytes b{};
  // Bytes run from 255 down to 192, so this signature has no leading zero bytes, unlike the
  // default.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(255 - i);
  const Signature sig(b);
  EXPECT_EQ(Signature::from_str(sig.to_string()).value(), sig);
  EXPECT_EQ(platform::debug(sig), sig.to_string());
  EXPECT_EQ(fmt::format("{}", sig), sig.to_string());
}

TEST(SignatureError, DisplayTextsOfEveryCase) {
  EXPECT_EQ(SignatureError(Kind::InvalidSignatureType).to_string(), "Invalid signature type");
  EXPECT_EQ(SignatureError(Kind::InvalidTypedSignature).to_string(), "Invalid typed signature");
  EXPECT_EQ(SignatureError(Kind::InvalidPublicKeyForTypedSignature).to_string(),
            "Invalid public key for typed signature");
  EXPECT_EQ(SignatureError(Kind::InvalidSignatureFormat).to_string(), "Invalid signature format");
  EXPECT_EQ(SignatureError(Kind::SignatureSessionExpired).to_string(), "Signature session expired");
  // Each wrapped error puts the name of its source in front of its cause's own text.
  EXPECT_EQ(SignatureError::base64(platform::codec::Base64Error(platform::codec::Base64Error::Kind::InvalidLength, 0))
                .to_string(),
            "Base64 decode error: invalid base64 length");
  EXPECT_EQ(SignatureError::sanitization(orvane_sanitize::SanitizeError::InvalidActionAccountsOrdering).to_string(),
            "Sanitization error: invalid action accounts ordering");
  EXPECT_EQ(SignatureError::crypto(orvane_crypto::errors::CryptoError::InvalidRecoveryID).to_string(),
            "Crypto error: InvalidRecoveryID");
}

TEST(TypedSignature, Ed25519PayloadOrSha512OfTheWhole) {
  const TypedSignature placeholder;
  // A default typed signature is a 65-byte slot whose signature is the all-zero default.
  EXPECT_EQ(placeholder.size(), 65u);
  EXPECT_EQ(placeholder.get_signature(), Signature());

  Signature::Bytes b{};
  b.fill(0xAB);
  const auto typed = TypedSignature::from_ed25519(Signature(b));
  ASSERT_EQ(typed.size(), 65u);
  EXPECT_EQ(typed.bytes()[0], 0);
  EXPECT_EQ(typed.get_signature(), Signature(b));

  std::vector<std::uint8_t> other_type(typed.bytes().begin(), typed.bytes().end());
  other_type[0] = 1;
  std::vector<std::uint8_t> short64(64, 0);
  std::vector<std::uint8_t> long100(100);
  for (std::size_t i = 0; i < long100.size(); ++i) long100[i] = static_cast<std::uint8_t>(i);
  // A wrong type byte, 64 bytes with no type byte, and 100 bytes all fall back to hashing; SHA-512
  // gives exactly the 64 bytes a Signature holds.
  for (const auto& raw : {other_type, short64, long100}) {
    const TypedSignature t(raw);
    EXPECT_TRUE(std::equal(t.bytes().begin(), t.bytes().end(), raw.begin(), raw.end()));
    EXPECT_EQ(t.get_signature(), Signature(platform::codec::sha512(raw))) << raw.size();
  }
}

TEST(TypedSignature, CopiesKeepTheirOwnBytes) {
  std::vector<std::uint8_t> long100(100, 7);
  TypedSignature a(long100);
  TypedSignature b = a;
  EXPECT_EQ(a, b);
  // Reassigning a must leave b's 100 bytes as they were.
  a = TypedSignature();
  EXPECT_NE(a, b);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b.bytes()[99], 7);
}

}  // namespace
