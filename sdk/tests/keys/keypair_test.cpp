/*
 * Checks Ed25519 keypairs: seeding and signing against RFC 8032 vectors, the checks from_bytes
 * runs on a 64-byte secret-plus-public array, base58 text round trips with error details that
 * leave out the input, wiping of a moved-from pair, and the display, debug and carried-value forms
 * of SignerError.
 */
#include "orvane_sdk/signer/keypair.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/codec/base58.hpp"
#include "platform/debug.hpp"
#include "testing/hex.hpp"

namespace {

using poller_testing::from_hex;

using orvane_sdk::signer::SignerError;
using orvane_sdk::signer::keypair::Keypair;

// Takes the first vector by value so the result can be built on it and returned.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Hex strings for one test vector; an empty message is an empty string.
struct Rfc8032 {
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Rfc8032 kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Keypair, Rfc8032PublicKeysAndSignatures) {
  for (const auto& v : kVectors) {
    const auto secret = from_hex(v.secret);
    const auto pub = from_hex(v.pub);
    const auto message = from_hex(v.message);
    const auto expected = from_hex(v.signature);

    // The 32-byte secret alone must yield the vector's public key.
    const auto seeded = Keypair::from_seed(std::span<const std::uint8_t, 32>(secret.data(), 32));
    EXPECT_EQ(seeded.pubkey(), orvane_pubkey::Pubkey::try_from_slice(pub).value()) << v.pub;

    // from_bytes takes the secret followed by the public key, 64 bytes in all.
    const auto pair = Keypair::from_bytes(concat(secret, pub));
    ASSERT_TRUE(pair.has_value()) << pair.error().text();
    EXPECT_EQ(pair->pubkey(), seeded.pubkey());
    const auto signed_ = pair->try_sign_message(message);
    ASSERT_TRUE(signed_.has_value());
    // The typed signature is 65 bytes with a first byte of 0. Its plain signature must match the
    // vector exactly, which works because Ed25519 signing is deterministic.
    ASSERT_EQ(signed_->size(), 65u);
    EXPECT_EQ(signed_->bytes()[0], 0);
    EXPECT_EQ(signed_->get_signature(), orvane_signature::Signature::try_from_slice(expected).value()) << v.pub;
  }
}

TEST(Keypair, FromBytesRefusesBadByteStrings) {
  const auto secret1 = from_hex(kVectors[0].secret);
  const auto pub1 = from_hex(kVectors[0].pub);
  const auto pub2 = from_hex(kVectors[1].pub);
  const std::string mismatch = "keypair bytes do not specify same pubkey as derived from their secret key";

  // Both 63 bytes and an empty array report too short.
  auto short63 = concat(secret1, pub1);
  short63.pop_back();
  EXPECT_EQ(Keypair::from_bytes(short63).error().text(), "candidate keypair byte array is too short");
  EXPECT_EQ(Keypair::from_bytes({}).error().text(), "candidate keypair byte array is too short");

  auto long65 = concat(secret1, pub1);
  long65.push_back(0);
  // A 65-byte array is refused too, with some error other than the mismatch text.
  const auto too_long = Keypair::from_bytes(long65);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().text(), mismatch);

  EXPECT_EQ(Keypair::from_bytes(concat(secret1, pub2)).error().text(), mismatch);

  // A public half that is no curve point fails before the comparison.
  std::vector<std::uint8_t> not_a_point(32, 0);
  // Searches upward from y = 2 for a first byte that, followed by 31 zero bytes, libsodium rejects
  // as a point. The assertion after the loop guards the case where none is found.
  for (int y = 2; y < 256; ++y) {
    not_a_point[0] = static_cast<std::uint8_t>(y);
    if (crypto_core_ed25519_is_valid_point(not_a_point.data()) != 1) break;
  }
  ASSERT_NE(crypto_core_ed25519_is_valid_point(not_a_point.data()), 1);
  const auto off_curve = Keypair::from_bytes(concat(secret1, not_a_point));
  ASSERT_FALSE(off_curve.has_value());
  EXPECT_NE(off_curve.error().text(), mismatch);
}

TEST(Keypair, Base58TextRoundTripsAndErrorsHideTheText) {
  const auto pair = Keypair::generate();
  const auto text = pair.to_base58_string();
  const auto back = Keypair::from_base58_string(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_bytes(), pair.to_bytes());

  const auto mismatched = concat(from_hex(kVectors[0].secret), from_hex(kVectors[1].pub));
  const auto mismatched_text = platform::codec::base58_encode(mismatched);
  const auto refused = Keypair::from_base58_string(mismatched_text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "keypair bytes do not specify same pubkey as derived from their secret key");
  // The detailed error must not contain the base58 text, because that text encodes the secret key
  // bytes.
  EXPECT_EQ(refused.error().detailed().find(mismatched_text), std::string::npos);

  // Inserting '0', which base58 excludes, at byte 10 checks that the reported position counts
  // bytes of the text.
  const auto not_base58 = Keypair::from_base58_string(text.substr(0, 10) + "0" + text.substr(10));
  ASSERT_FALSE(not_base58.has_value());
  EXPECT_EQ(not_base58.error().text(), "provided string contained invalid character '0' at byte 10");

  const auto bytes = pair.to_bytes();
  EXPECT_EQ(Keypair::from_base58_string(platform::codec::base58_encode(std::span(bytes).first(63))).error().text(),
            "candidate keypair byte array is too short");
  // One extra character decodes to a longer value that is refused; only the failure is checked.
  EXPECT_FALSE(Keypair::from_base58_string(text + "2").has_value());  // a longer value
  EXPECT_EQ(Keypair::from_base58_string("").error().text(), "candidate keypair byte array is too short");
}

TEST(Keypair, MovedFromPairHoldsNoSecret) {
  auto pair = Keypair::generate();
  const auto bytes = pair.to_bytes();
  Keypair moved = std::move(pair);
  EXPECT_EQ(moved.to_bytes(), bytes);
  const std::array<std::uint8_t, 64> zeros{};
  // Moving must clear the source: the moved-from pair reports 64 zero bytes while the target keeps
  // the original bytes.
  EXPECT_EQ(pair.to_bytes(), zeros);  // NOLINT(bugprone-use-after-move): checking the wipe
}

// Payload type with a free debug_form found by argument-dependent lookup, so transaction_error can
// carry it and show it in debug output.
struct FakeTxError {
  int index;
  friend std::string debug_form(const FakeTxError& e) { return "InvalidAccountIndex(" + std::to_string(e.index) + ")"; }
};

TEST(SignerError, DisplayAndDebugForms) {
  // Protocol and user-cancel errors display their text with no prefix, while custom, connection
  // and invalid-input add a label.
  EXPECT_EQ(SignerError::protocol("x y").to_string(), "x y");
  EXPECT_EQ(SignerError::user_cancel("x y").to_string(), "x y");
  EXPECT_EQ(SignerError::custom("x y").to_string(), "custom error: x y");
  EXPECT_EQ(SignerError::connection("down").to_string(), "connection error: down");
  EXPECT_EQ(SignerError::invalid_input("bad").to_string(), "invalid input: bad");
  EXPECT_EQ(SignerError::keypair_pubkey_mismatch().to_string(), "keypair-pubkey mismatch");
  EXPECT_EQ(SignerError::not_enough_signers().to_string(), "not enough signers");
  EXPECT_EQ(SignerError::no_device_found().to_string(), "no device found");
  EXPECT_EQ(SignerError::too_many_signers().to_string(), "too many signers");

  EXPECT_EQ(platform::debug(SignerError::keypair_pubkey_mismatch()), "KeypairPubkeyMismatch");
  // The debug form escapes quotes inside the custom text.
  EXPECT_EQ(platform::debug(SignerError::custom("say \"hi\"")), "Custom(\"say \\\"hi\\\"\")");
  EXPECT_EQ(
      platform::debug(SignerError::presigner_error(orvane_sdk::signer::presigner::PresignerError::VerificationFailure)),
      "PresignerError(VerificationFailure)");
  EXPECT_EQ(
      SignerError::presigner_error(orvane_sdk::signer::presigner::PresignerError::VerificationFailure).to_string(),
      "presigner error");

  const auto tx = SignerError::transaction_error(FakeTxError{3});
  // Display of a carried transaction error is fixed text; only the debug form shows the carried
  // value.
  EXPECT_EQ(tx.to_string(), "transaction error");
  EXPECT_EQ(platform::debug(tx), "TransactionError(InvalidAccountIndex(3))");
  // carried<T> returns a pointer only when T matches the stored type and nullptr otherwise, and
  // text() is empty for this kind.
  ASSERT_NE(tx.carried<FakeTxError>(), nullptr);
  EXPECT_EQ(tx.carried<FakeTxError>()->index, 3);
  EXPECT_EQ(tx.carried<int>(), nullptr);
  EXPECT_EQ(tx.text(), "");
}

}  // namespace
