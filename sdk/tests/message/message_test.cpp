/*
 * Tests compiling instructions into a legacy message: which account keys it lists and in what
 * order, its header counts, each instruction's indexes into the key list, and its wire bytes. The
 * payer comes first, then writable signers, read-only signers, writable non-signers and read-only
 * non-signers, each group sorted by key bytes. A key's signer and writable flags are merged over
 * all of its references. Header counts and indexes must fit in one byte, and the serialized lists
 * carry short_vec length prefixes that must fit in 16 bits.
 */
#include "orvane_program/message/legacy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvane_program/message/compiled_keys.hpp"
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
using Kind = orvane_program::message::compiled_keys::CompileError::Kind;
using Bytes = std::vector<std::uint8_t>;

// A key whose first two bytes are given, so that the expected sort order is plain to see.
Pubkey key(std::uint8_t a, std::uint8_t b = 0) {
  // Byte 31 is set so that no key here is all zeros, while bytes 0 and 1 alone decide the order
  // among these keys.
  Pubkey::Bytes bytes{};
  bytes[0] = a;
  bytes[1] = b;
  bytes[31] = 0xFF;
  return Pubkey(bytes);
}

Pubkey filled(std::uint8_t byte) {
  Pubkey::Bytes bytes;
  bytes.fill(byte);
  return Pubkey(bytes);
}

InstructionAccount acc(const Pubkey& k, bool signer, bool writable) { return {k, signer, writable}; }

TEST(LegacyMessage, SweepShapedMessageHasGoldenBytes) {
  const Pubkey payer = filled(0x99);
  const Pubkey deposit = filled(0x11);
  const Pubkey program = filled(0x22);
  Hash::Bytes hash_bytes;
  hash_bytes.fill(0x33);
  const Instruction ix{program, {acc(payer, true, true), acc(deposit, false, true)}, {0x04, 0x01, 0x02}};

  // The payer is a writable signer, the deposit a writable non-signer, and the program is only
  // invoked, which gives header {1, 0, 1}.
  auto message = Message::new_with_blockhash({&ix, 1}, payer, Hash(hash_bytes));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->header, (MessageHeader{1, 0, 1}));
  EXPECT_EQ(message->account_keys, (std::vector<Pubkey>{payer, deposit, program}));
  ASSERT_EQ(message->instructions.size(), 1u);
  EXPECT_EQ(message->instructions[0].program_id_index, 2);
  EXPECT_EQ(message->instructions[0].accounts, (Bytes{0, 1}));
  EXPECT_EQ(message->instructions[0].data, ix.data);

  // The bytes are header 01 00 01, three keys, the blockhash, one instruction with program index
  // 2, accounts [0, 1] and data 04 01 02, each list preceded by a one-byte length.
  const std::string golden =
      "010001"
      "03" +
      repeat("99", 32) + repeat("11", 32) + repeat("22", 32) + repeat("33", 32) +
      "01"
      "02"
      "020001"
      "03040102";
  auto bytes = message->serialize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, from_hex(golden));
  // serialized_size must agree with the number of bytes serialize actually writes.
  EXPECT_EQ(*message->serialized_size(), bytes->size());
}

TEST(LegacyMessage, CreateLeavesTheBlockhashZero) {
  const Instruction ix{key(5), {}, {}};
  auto message = Message::create({&ix, 1}, key(1));
  ASSERT_TRUE(message.has_value());
  // create takes no blockhash, so the message holds the default all-zero hash.
  EXPECT_EQ(message->recent_blockhash, Hash());
}

// Duplicates across and within instructions, flags split over references, a program id that
// is also a writable account, and a payer the instructions see only as read-only.
TEST(LegacyMessage, OrdersKeysByRoleThenBytes) {
  const Pubkey payer = key(0xF0);
  const Pubkey ws_a = key(0x30), ws_b = key(0x10);  // signer in one reference, writable in another
  const Pubkey rs_a = key(0x50), rs_b = key(0x05);
  const Pubkey wn_a = key(0x40), wn_b = key(0x02, 7), wn_c = key(0x02, 3);
  const Pubkey rn_a = key(0x60), rn_b = key(0x01);
  const Pubkey program_1 = key(0x70);  // only invoked: read-only non-signer
  const Pubkey program_2 = key(0x03);  // invoked and passed writable: writable non-signer

  const std::vector<Instruction> ixs{
      {program_1,
       {acc(ws_a, true, false), acc(rs_a, true, false), acc(wn_a, false, true), acc(payer, false, false),
        acc(rn_a, false, false), acc(ws_a, false, false), acc(wn_b, false, true)},
       {1}},
      {program_2,
       {acc(ws_a, false, true), acc(ws_b, false, true), acc(rs_b, true, false), acc(rn_b, false, false),
        acc(ws_b, true, false), acc(program_2, false, true), acc(wn_c, false, true), acc(rn_a, false, false)},
       {2}},
  };

  auto message = Message::create(ixs, payer);
  ASSERT_TRUE(message.has_value());
  // The payer leads even though the instructions pass it read-only; ws_a and ws_b become writable
  // signers from split references; program_2 is writable because it is also passed writable;
  // within a group, wn_c (02 03) precedes wn_b (02 07).
  const std::vector<Pubkey> expected{payer, ws_b, ws_a, rs_b, rs_a, wn_c, wn_b, program_2, wn_a, rn_b, rn_a, program_1};
  EXPECT_EQ(message->account_keys, expected);
  // Five signers (payer, ws_b, ws_a, rs_b, rs_a), two of them read-only, and three read-only
  // non-signers (rn_b, rn_a, program_1).
  EXPECT_EQ(message->header, (MessageHeader{5, 2, 3}));

  // Indexes are first positions in that list, repeats kept.
  EXPECT_EQ(message->instructions[0].program_id_index, 11);
  // For example, ws_a maps to 2 at both of its references, and the payer maps to 0.
  EXPECT_EQ(message->instructions[0].accounts, (Bytes{2, 4, 8, 0, 10, 2, 6}));
  EXPECT_EQ(message->instructions[1].program_id_index, 7);
  EXPECT_EQ(message->instructions[1].accounts, (Bytes{2, 1, 3, 9, 1, 7, 5, 10}));
}

TEST(LegacyMessage, PayerAbsentFromInstructionsStillLeads) {
  const Pubkey payer = key(0xEE);
  const Instruction ix{key(0x01), {acc(key(0x02), true, true)}, {}};
  auto message = Message::create({&ix, 1}, payer);
  ASSERT_TRUE(message.has_value());
  // A payer the instructions never mention is still added as the first signer, ahead of the
  // instruction's own signer.
  EXPECT_EQ(message->account_keys, (std::vector<Pubkey>{payer, key(0x02), key(0x01)}));
  EXPECT_EQ(message->header, (MessageHeader{2, 0, 1}));
}

TEST(LegacyMessage, WithoutPayerWritableSignersAreSorted) {
  const Instruction ix{key(0x01), {acc(key(0x90), true, true), acc(key(0x20), true, true)}, {}};
  auto message = Message::create({&ix, 1}, std::nullopt);
  ASSERT_TRUE(message.has_value());
  // With no payer, no key is forced to the front, so 0x20 precedes 0x90 by its bytes.
  EXPECT_EQ(message->account_keys, (std::vector<Pubkey>{key(0x20), key(0x90), key(0x01)}));
  EXPECT_EQ(message->header, (MessageHeader{2, 0, 1}));
}

TEST(LegacyMessage, InstructionWithoutAccountsEntersItsProgram) {
  const Instruction ix{key(0x42), {}, {9, 9}};
  auto message = Message::create({&ix, 1}, key(0x01));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->account_keys, (std::vector<Pubkey>{key(0x01), key(0x42)}));
  EXPECT_EQ(message->header, (MessageHeader{1, 0, 1}));
  // Only the program id enters the key list, and the instruction's accounts list stays empty.
  EXPECT_TRUE(message->instructions[0].accounts.empty());
}

// n keys of one role beside a payer and a program.
std::vector<Instruction> with_keys(std::size_t n, bool signer, bool writable) {
  Instruction ix{filled(0xFF), {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    Pubkey::Bytes bytes{};
    // Bytes 0 and 1 hold i big-endian, so every key is distinct and starts with 0; byte 2 keeps
    // key 0 from being all zeros.
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    bytes[1] = static_cast<std::uint8_t>(i);
    bytes[2] = 1;
    ix.accounts.push_back(acc(Pubkey(bytes), signer, writable));
  }
  return {ix};
}

TEST(LegacyMessage, HeaderCountsAndKeyCountAreBounded) {
  struct Case {
    const char* name;
    std::size_t n;
    bool signer, writable;
    bool ok;
  };
  // Each case also has the payer (a signer) and the program (a read-only non-signer).
  const Case cases[] = {
      {"255 signers", 254, true, true, true},
      {"256 signers", 255, true, true, false},
      {"255 read-only signers and payer", 254, true, false, true},
      {"255 read-only non-signers", 254, false, false, true},
      {"256 read-only non-signers", 255, false, false, false},
      {"256 keys", 254, false, true, true},
      {"257 keys", 255, false, true, false},
  };
  // Signer and read-only counts must fit one-byte header fields, so 255 is the most, while the key
  // list may hold 256 keys, indexes 0 to 255; 254 signers plus the payer make 255 and pass, 255
  // plus the payer make 256 and fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ixs = with_keys(c.n, c.signer, c.writable);
    auto message = Message::create(ixs, filled(0xFE));
    ASSERT_EQ(message.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(message->account_keys.size(), c.n + 2);
      // The program sorts last: it is in the last group, and its 0xFF bytes put it last within
      // that group.
      EXPECT_EQ(message->instructions[0].program_id_index, message->account_keys.size() - 1);
    } else {
      EXPECT_EQ(message.error().kind(), Kind::AccountIndexOverflow);
      EXPECT_EQ(orvane_program::message::compiled_keys::failure_text(message.error()),
                "overflow when compiling message keys: AccountIndexOverflow");
    }
  }
}

TEST(LegacyMessage, CompileInstructionRefusesKeysItCannotIndex) {
  const Instruction ix{key(1), {acc(key(2), false, true)}, {}};
  const std::vector<Pubkey> keys{key(1)};
  // Compiling against a key list that lacks one of the account keys fails, and the error names
  // that key.
  auto compiled = orvane_program::message::legacy::compile_instruction(ix, keys);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().kind(), Kind::UnknownInstructionKey);
  EXPECT_EQ(debug_form(compiled.error()), "UnknownInstructionKey(" + key(2).to_string() + ")");

  std::vector<Pubkey> many;
  // 257 distinct keys put the program at position 256, which does not fit in a one-byte index.
  for (int i = 0; i < 257; ++i) many.push_back(key(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)));
  const Instruction far{many[256], {}, {}};
  auto overflow = orvane_program::message::legacy::compile_instruction(far, many);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), Kind::AccountIndexOverflow);
}

TEST(LegacyMessage, SerializationRefusesDataLongerThanSixteenBits) {
  // Data of 65536 bytes still compiles, because its length is only limited when the message is
  // serialized.
  const Instruction ix{key(1), {}, Bytes(65536, 0)};
  auto message = Message::create({&ix, 1}, key(2));
  ASSERT_TRUE(message.has_value());
  auto bytes = message->serialize();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text(), "length larger than u16");

  message->instructions[0].data.resize(65535);
  auto fits = message->serialize();
  ASSERT_TRUE(fits.has_value());
  // Header 3, key count 1, two keys 64, blockhash 32, instruction count 1, program index 1, empty
  // accounts prefix 1, then a three-byte prefix for 65535 and the data.
  EXPECT_EQ(fits->size(), 3 + 1 + 64 + 32 + 1 + 1 + 1 + 3 + 65535);
}

}  // namespace
