/*
 * Checks `decode_request_data`, which turns raw account bytes into one of three request variants
 * picked by the first byte. The length must equal that variant's fixed size: selector 0 needs 504
 * bytes (deposit), 1 needs 592 (swap) and 2 needs 672 (withdrawal). Hand-built accounts with
 * non-zero filler put known values at each field offset, and the tests read them back through the
 * accessors and `request_chain_id`. Wrong lengths, unknown selectors and empty input are rejected,
 * and only unknown selectors are logged. Field contents are not checked while decoding.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/request_data.hpp"
#include "testing/log_capture.hpp"

namespace {

namespace ss = common::shared_struct;

// A little-endian u32 written into a hand-built account.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t v) {
  // Writes the lowest byte first, so 0x01020304 at offset 44 lands as 04 03 02 01 in bytes 44..47.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_text(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text) {
  // Copies the characters only, with no terminator, so the caller must leave room for
  // `text.size()` bytes.
  for (std::size_t i = 0; i < text.size(); ++i) bytes[offset + i] = static_cast<std::uint8_t>(text[i]);
}

// Every byte gets a distinct-ish filler so a field read at the wrong offset shows.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t selector) {
  std::vector<std::uint8_t> bytes(size);
  // The filler cycles through 31 values from 0xA0 to 0xBE, so byte 40 holds 0xA9. No filler byte
  // is zero, so a zero-terminated text field only reads as short where the builder zeroed it.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i % 31);
  bytes[0] = selector;
  return bytes;
}

// Swap layout: status at 8, user key at 12..43, chain id at 44, a 32-byte request id at 192, a
// 128-byte token mint at 416 and the USDC flag at 544.
std::vector<std::uint8_t> swap_account() {
  auto bytes = filled(592, 1);
  bytes[8] = 2;
  for (std::size_t i = 0; i < 32; ++i) bytes[12 + i] = static_cast<std::uint8_t>(i + 1);
  put_u32(bytes, 44, 42161);
  // The last byte differs from the rest, so a request id read one byte short or shifted fails the
  // comparison.
  put_text(bytes, 192, std::string(31, 'r') + "Z");
  // The mint region is zeroed first, so the bytes after "MintIn" are zeros rather than filler.
  std::fill(bytes.begin() + 416, bytes.begin() + 544, 0);
  put_text(bytes, 416, "MintIn");
  bytes[544] = 7;
  return bytes;
}

// Withdrawal shares the swap offsets for status, user, chain id and request id, but its 128-byte
// origin mint sits at 320.
std::vector<std::uint8_t> withdrawal_account() {
  auto bytes = filled(672, 2);
  bytes[8] = 3;
  for (std::size_t i = 0; i < 32; ++i) bytes[12 + i] = static_cast<std::uint8_t>(0xFF - i);
  put_u32(bytes, 44, 0x01020304);
  put_text(bytes, 192, std::string(32, 'w'));
  std::fill(bytes.begin() + 320, bytes.begin() + 448, 0);
  put_text(bytes, 320, "Origin");
  return bytes;
}

// Deposit puts its chain id at 232 and its status at 236, unlike the other two layouts.
std::vector<std::uint8_t> deposit_account() {
  auto bytes = filled(504, 0);
  put_u32(bytes, 232, 84532);
  bytes[236] = 1;
  return bytes;
}

TEST(RequestData, SwapLayoutFieldsAtTheirOffsets) {
  const auto bytes = swap_account();
  auto data = ss::decode_request_data(bytes);
  ASSERT_TRUE(data.has_value()) << data.error().text();
  const auto& swap = std::get<ss::SwapRequest>(*data);
  EXPECT_EQ(swap.status(), 2);
  orvane_pubkey::Pubkey::Bytes user{};
  for (std::size_t i = 0; i < 32; ++i) user[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(swap.user(), orvane_pubkey::Pubkey::new_from_array(user));
  EXPECT_EQ(swap.chain_id(), 42161u);
  EXPECT_EQ(ss::request_chain_id(*data), 42161u);
  EXPECT_EQ(std::string(swap.swap_request_id().begin(), swap.swap_request_id().end()), std::string(31, 'r') + "Z");
  EXPECT_EQ(swap.token_mint()[0], 'M');
  EXPECT_EQ(swap.token_mint()[5], 'n');
  EXPECT_EQ(swap.token_mint()[6], 0);
  EXPECT_EQ(swap.token_mint()[127], 0);
  EXPECT_TRUE(swap.usdc_is_input());
  // The decoded swap keeps the whole account, so `bytes()` matches the input byte for byte.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), swap.bytes().begin()));

  auto input_false = bytes;
  // The flag byte 7 reads as true and 0 reads as false.
  input_false[544] = 0;
  EXPECT_FALSE(std::get<ss::SwapRequest>(*ss::decode_request_data(input_false)).usdc_is_input());
}

TEST(RequestData, WithdrawalLayoutFieldsAtTheirOffsets) {
  auto data = ss::decode_request_data(withdrawal_account());
  ASSERT_TRUE(data.has_value()) << data.error().text();
  const auto& w = std::get<ss::WithdrawalRequest>(*data);
  EXPECT_EQ(w.status(), 3);
  EXPECT_EQ(w.user().to_bytes()[0], 0xFF);
  EXPECT_EQ(w.user().to_bytes()[31], 0xFF - 31);
  EXPECT_EQ(w.chain_id(), 0x01020304u);
  EXPECT_EQ(ss::request_chain_id(*data), 0x01020304u);
  EXPECT_EQ(std::string(w.withdrawal_request_id().begin(), w.withdrawal_request_id().end()), std::string(32, 'w'));
  EXPECT_EQ(std::string(w.origin_mint().begin(), w.origin_mint().begin() + 6), "Origin");
  EXPECT_EQ(w.origin_mint()[6], 0);
}

TEST(RequestData, DepositLayoutFieldsAtTheirOffsets) {
  auto data = ss::decode_request_data(deposit_account());
  ASSERT_TRUE(data.has_value()) << data.error().text();
  const auto& d = std::get<ss::DepositRequest>(*data);
  EXPECT_EQ(d.chain_id(), 84532u);
  EXPECT_EQ(ss::request_chain_id(*data), 84532u);
  EXPECT_EQ(d.status(), 1);
}

TEST(RequestData, LengthMustMatchTheLayoutTheFirstByteSelects) {
  struct Case {
    std::uint8_t selector;
    std::size_t size;
  };
  // Each selector is tried with 1 byte, one byte short and one byte long, and every case must fail
  // with the same text.
  for (const auto& [selector, exact] : {Case{0, 504}, Case{1, 592}, Case{2, 672}}) {
    for (const std::size_t size : {std::size_t{1}, exact - 1, exact + 1}) {
      // A vector of exactly `size` bytes, so a read past the end shows under the sanitizers.
      std::vector<std::uint8_t> bytes(size, 0);
      bytes[0] = selector;
      auto data = ss::decode_request_data(bytes);
      ASSERT_FALSE(data.has_value()) << int(selector) << " " << size;
      EXPECT_EQ(data.error().text(), "InvalidAccountData");
    }
  }
  // The selector decides: a swap-sized account that says withdrawal.
  auto swap_sized = swap_account();
  swap_sized[0] = 2;
  // 592 bytes fits the swap layout, but selector 2 asks for 672, so decoding fails.
  EXPECT_EQ(ss::decode_request_data(swap_sized).error().text(), "InvalidAccountData");
}

TEST(RequestData, EmptyAndUnknownSelectorsFail) {
  poller_testing::LogCapture logs("error");

  // Empty input fails without writing any error log line.
  EXPECT_FALSE(ss::decode_request_data({}).has_value());
  EXPECT_TRUE(logs.lines().empty());

  std::vector<std::uint8_t> seven(592, 0);
  seven[0] = 7;
  auto data = ss::decode_request_data(seven);
  ASSERT_FALSE(data.has_value());
  // An unknown selector gets its own error text, and each one logs one line.
  EXPECT_EQ(data.error().text(), "No matching bytes");
  const std::vector<std::uint8_t> max{255};
  // A single byte 255 reports "No matching bytes" rather than "InvalidAccountData", so the
  // selector is checked before the length.
  EXPECT_EQ(ss::decode_request_data(max).error().text(), "No matching bytes");

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR common::poller: First byte has no match: 7\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("First byte has no match: 255"), std::string::npos) << lines[1];
}

TEST(RequestData, FieldsAreNotValidatedWhileDecoding) {
  auto odd = swap_account();
  // None of these values is rejected, and status and chain id come back exactly as written.
  odd[8] = 9;               // a status outside the layout's four values
  put_u32(odd, 44, 12345);  // not a bridge chain
  odd[192] = 0xFF;          // not UTF-8
  auto data = ss::decode_request_data(odd);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::get<ss::SwapRequest>(*data).status(), 9);
  EXPECT_EQ(ss::request_chain_id(*data), 12345u);
}

}  // namespace
