/*
 * Tests building, signing and serializing transactions over legacy messages. new_unsigned gives
 * one default typed-signature slot per required signer. sign and try_sign take a blockhash, write
 * it into the message and fill the slot of each keypair whose key is one of the message's signing
 * keys. They report an error when a keypair matches no signing key or when a slot is left empty.
 * On the wire there is a short_vec count of slots, then each slot as a short_vec-prefixed typed
 * signature, then the message bytes; signatures are checked with libsodium against the RFC 8032
 * test key.
 */
#include "orvane_sdk/transaction.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_sdk/signer/keypair.hpp"
#include "testing/hex.hpp"

namespace {

using poller_testing::from_hex;
using poller_testing::repeat;

using orvane_hash::Hash;
using orvane_instruction::Instruction;
using orvane_instruction::InstructionAccount;
using orvane_program::message::MessageHeader;
using orvane_program::message::legacy::Message;
using orvane_pubkey::Pubkey;
using orvane_sdk::signer::Signer;
using orvane_sdk::signer::SignerError;
using orvane_sdk::signer::keypair::Keypair;
using orvane_sdk::transaction::Transaction;
using orvane_signature::TypedSignature;
using Bytes = std::vector<std::uint8_t>;

Keypair from_seed_hex(const std::string& hex) {
  const Bytes seed = from_hex(hex);
  // The first 32 decoded bytes are used as the seed, so the hex must give at least 32 bytes.
  return Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// RFC 8032, section 7.1, TEST 1.
const std::string kRfcSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
const std::string kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

Pubkey filled(std::uint8_t byte) {
  Pubkey::Bytes bytes;
  bytes.fill(byte);
  return Pubkey(bytes);
}

Hash hash_of(std::uint8_t byte) {
  Hash::Bytes bytes;
  bytes.fill(byte);
  return Hash(bytes);
}

TEST(Transaction, SignedSweepShapedTransactionHasGoldenBytes) {
  const Keypair payer = from_seed_hex(kRfcSecret);
  const auto payer_key = payer.pubkey().to_bytes();
  // Confirms that Keypair::from_seed derives the RFC's public key from its secret seed.
  ASSERT_EQ(Bytes(payer_key.begin(), payer_key.end()), from_hex(kRfcPublic));
  const Instruction ix{filled(0x22), {{payer.pubkey(), true, true}, {filled(0x11), false, true}}, {0x04, 0x01}};
  auto message = Message::create({&ix, 1}, payer.pubkey());
  ASSERT_TRUE(message.has_value());

  Transaction tx = Transaction::new_unsigned(std::move(*message));
  ASSERT_EQ(tx.signatures.size(), 1u);
  // One required signature gives one slot, which holds the default typed signature until it is
  // signed.
  EXPECT_EQ(tx.signatures[0], TypedSignature());
  EXPECT_FALSE(tx.is_signed());

  // Signing with an all-0x33 blockhash writes that hash into the message before signing, as the 33
  // bytes in message_bytes show.
  ASSERT_TRUE(tx.sign(payer, hash_of(0x33)).has_value());
  EXPECT_TRUE(tx.is_signed());

  // The layout matches the legacy message golden bytes, here with data 04 01 after its length 02.
  const Bytes message_bytes = from_hex(
      "010001"
      "03" +
      kRfcPublic + repeat("11", 32) + repeat("22", 32) + repeat("33", 32) +
      "01"
      "02"
      "020001"
      "020401");
  ASSERT_EQ(*tx.message_data(), message_bytes);

  const auto signature = tx.get_typed_signature().get_signature().to_bytes();
  const auto public_key = payer.pubkey().to_bytes();
  EXPECT_EQ(
      crypto_sign_verify_detached(signature.data(), message_bytes.data(), message_bytes.size(), public_key.data()), 0);

  // Ed25519 is deterministic: the signature libsodium makes from the RFC key is the one in the slot.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  const Bytes seed = from_hex(kRfcSecret);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<std::uint8_t, crypto_sign_BYTES> expected_sig{};
  crypto_sign_detached(expected_sig.data(), nullptr, message_bytes.data(), message_bytes.size(), sk.data());

  // One slot, a length of 0x41 = 65, type byte 0 for Ed25519, then the 64-byte signature and the
  // message.
  Bytes expected = from_hex("014100");
  expected.insert(expected.end(), expected_sig.begin(), expected_sig.end());
  expected.insert(expected.end(), message_bytes.begin(), message_bytes.end());
  EXPECT_EQ(*tx.serialize(), expected);
}

TEST(Transaction, UnsignedTransactionSerializesDefaultSlots) {
  const Instruction ix{filled(0x22), {}, {}};
  auto message = Message::create({&ix, 1}, filled(0x01));
  Transaction tx = Transaction::new_unsigned(std::move(*message));
  const Bytes wire = *tx.serialize();
  ASSERT_GE(wire.size(), 67u);
  // An unsigned slot is 65 zero bytes after count 01 and length 41, which makes 67 bytes before
  // the message.
  const Bytes default_slot = from_hex("0141" + repeat("00", 65));
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 67), default_slot);
  EXPECT_EQ(Bytes(wire.begin() + 67, wire.end()), *tx.message_data());
}

struct TwoSigners : ::testing::Test {
  // Both writable signers: their slots follow their key bytes, not the order they are passed in.
  Keypair a = from_seed_hex(repeat("01", 32));
  Keypair b = from_seed_hex(repeat("02", 32));
  Transaction tx;

  // With no payer, both signers are sorted by key bytes, so which keypair takes slot 0 depends on
  // the seeds; slot_of finds it.
  void SetUp() override {
    const Instruction ix{filled(0x77), {{a.pubkey(), true, true}, {b.pubkey(), true, true}}, {7}};
    auto message = Message::create({&ix, 1}, std::nullopt);
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->header, (MessageHeader{2, 0, 1}));
    tx = Transaction::new_unsigned(std::move(*message));
  }

  // This only works for the two signers; any other key maps to slot 1.
  std::size_t slot_of(const Keypair& k) const { return tx.message.account_keys[0] == k.pubkey() ? 0 : 1; }
};

TEST_F(TwoSigners, BothKeypairsFillTheirSlotsWhateverTheirOrder) {
  const Signer* reversed[] = {&b, &a};
  // Signers given in reverse order still land in their own slots, because each is matched by its
  // key.
  ASSERT_TRUE(tx.sign(reversed, hash_of(1)).has_value());
  const Bytes data = *tx.message_data();
  for (const Keypair* k : {&a, &b}) {
    const auto sig = tx.signatures[slot_of(*k)].get_signature().to_bytes();
    const auto pk = k->pubkey().to_bytes();
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), data.data(), data.size(), pk.data()), 0);
  }
}

TEST_F(TwoSigners, OneKeypairWritesItsSlotThenReportsNotEnoughSigners) {
  auto result = tx.try_sign(a, hash_of(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SignerError::Kind::NotEnoughSigners);
  // a's slot is written even though the call as a whole fails.
  EXPECT_NE(tx.signatures[slot_of(a)], TypedSignature());
  EXPECT_EQ(tx.signatures[slot_of(b)], TypedSignature());

  auto text = tx.sign(a, hash_of(1));
  ASSERT_FALSE(text.has_value());
  // sign reports the same failure as try_sign, wrapped in text.
  EXPECT_EQ(text.error().text(), "Transaction::sign failed with error NotEnoughSigners");
}

TEST_F(TwoSigners, AStrangerIsRefusedWithoutTouchingAnySlot) {
  const Signer* both[] = {&a, &b};
  ASSERT_TRUE(tx.sign(both, hash_of(1)).has_value());
  const Transaction before = tx;

  const Keypair stranger = from_seed_hex(repeat("03", 32));
  const Signer* with_stranger[] = {&a, &stranger};
  auto result = tx.sign(with_stranger, hash_of(2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Transaction::sign failed with error KeypairPubkeyMismatch");
  // The whole transaction, blockhash included, is unchanged, so the mismatch is found before any
  // slot or the blockhash is written.
  EXPECT_EQ(tx, before);
}

TEST_F(TwoSigners, ResigningIsStableForOneBlockhashAndRedoneForAnother) {
  const Signer* both[] = {&a, &b};
  ASSERT_TRUE(tx.sign(both, hash_of(1)).has_value());
  const Bytes first = *tx.serialize();

  ASSERT_TRUE(tx.sign(both, hash_of(1)).has_value());
  // Ed25519 is deterministic, so signing the same message again yields identical bytes.
  EXPECT_EQ(*tx.serialize(), first);

  const auto old_signatures = tx.signatures;
  ASSERT_TRUE(tx.sign(both, hash_of(2)).has_value());
  EXPECT_EQ(tx.message.recent_blockhash, hash_of(2));
  EXPECT_NE(tx.signatures[0], old_signatures[0]);
  EXPECT_NE(tx.signatures[1], old_signatures[1]);

  // Signing one key again under a new blockhash clears the other's now stale slot.
  EXPECT_FALSE(tx.try_sign(a, hash_of(3)).has_value());
  EXPECT_EQ(tx.signatures[slot_of(b)], TypedSignature());
}

TEST(Transaction, PositionsLookOnlyAtTheSigningKeys) {
  Message message;
  message.header = MessageHeader{1, 0, 0};
  message.account_keys = {filled(1), filled(2)};
  const Transaction tx = Transaction::new_unsigned(message);
  // The header names one signer, so only account_keys[0] can match: filled(2) gets no position,
  // while each repeat of filled(1) gets 0.
  const Pubkey asked[] = {filled(2), filled(1), filled(1)};
  auto positions = tx.get_signing_keypair_positions(asked);
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(*positions, (std::vector<std::optional<std::size_t>>{std::nullopt, 0, 0}));
}

TEST(Transaction, TooFewKeysForTheHeaderIsAnInvalidAccountIndex) {
  Message message;
  message.header = MessageHeader{2, 0, 0};
  message.account_keys = {filled(1)};
  Transaction tx = Transaction::new_unsigned(message);
  const Pubkey asked[] = {filled(1)};
  // The header claims two signers over one key, so the signer range runs past the key list and the
  // lookup fails.
  EXPECT_FALSE(tx.get_signing_keypair_positions(asked).has_value());

  const Keypair k = from_seed_hex(repeat("05", 32));
  auto result = tx.sign(k, hash_of(9));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Transaction::sign failed with error TransactionError(InvalidAccountIndex)");
}

// With no slots, none is left empty, so a default transaction counts as signed.
TEST(Transaction, WithoutSlotsCountsAsSigned) { EXPECT_TRUE(Transaction{}.is_signed()); }

TEST(Transaction, SerializationRefusesAnOverlongTypedSignature) {
  const Instruction ix{filled(0x22), {}, {}};
  Transaction tx = Transaction::new_unsigned(*Message::create({&ix, 1}, filled(0x01)));
  // A 65536-byte typed signature cannot take a 16-bit prefix, so serialization fails.
  tx.signatures[0] = TypedSignature(Bytes(65536, 1));
  auto wire = tx.serialize();
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().text(), "length larger than u16");

  tx.signatures[0] = TypedSignature(Bytes(200, 1));
  auto longer = tx.serialize();
  ASSERT_TRUE(longer.has_value());
  // The slot count 01 comes first, then 200 as the short_vec bytes C8 01.
  EXPECT_EQ((*longer)[0], 0x01);
  EXPECT_EQ((*longer)[1], 0xC8);
  EXPECT_EQ((*longer)[2], 0x01);
}

}  // namespace
