/*
 * Tests reading message headers from JSON through read_text, which parses the text and then
 * converts the resulting value. A header is accepted either as an object with named counts in any
 * order, with unknown fields ignored, or as a three-element array in field order. The large header
 * takes 16-bit counts and names its first field numSignedAccounts. The refusals check the exact
 * error text for short and long arrays, out-of-range and non-integer numbers, missing fields and
 * wrong types.
 */
#include "orvane_program/message/header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/value.hpp"

namespace {

using orvane_program::message::MessageHeader;
using orvane_program::message::MessageHeaderLarge;

template <typename T>
platform::Result<T> read_text(const std::string& text) {
  auto value = platform::json::parse(text);
  // A parse failure is reported here together with the text that caused it.
  EXPECT_TRUE(value.has_value()) << text;
  return platform::json::read<T>(*value);
}

TEST(MessageHeaderJson, ReadsObjectAndArrayForms) {
  // Field order is required signatures, read-only signed, then read-only unsigned.
  const MessageHeader expected{2, 1, 3};
  for (
      const std::string text : {
          R"({"numRequiredSignatures":2,"numReadonlySignedAccounts":1,"numReadonlyUnsignedAccounts":3})",
          R"({"numReadonlyUnsignedAccounts":3,"extra":{"x":[1]},"numRequiredSignatures":2,"numReadonlySignedAccounts":1})",
          R"([2,1,3])",
      }) {
    auto h = read_text<MessageHeader>(text);
    ASSERT_TRUE(h.has_value()) << text << ": " << h.error().text();
    EXPECT_EQ(*h, expected);
  }
}

TEST(MessageHeaderJson, RefusesWhatIsNotAHeader) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each count must be an integer from 0 to 255, so 256, -1 and even 1.0 are refused.
  const Case cases[] = {
      {"[1,2]", "invalid length 2, expected struct MessageHeader with 3 elements"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {"[256,0,0]", "invalid value: integer `256`, expected u8"},
      {"[-1,0,0]", "invalid value: integer `-1`, expected u8"},
      {R"({"numRequiredSignatures":1,"numReadonlySignedAccounts":0})", "missing field `numReadonlyUnsignedAccounts`"},
      {R"("1,0,1")", "invalid type: string \"1,0,1\", expected struct MessageHeader"},
      {"[1.0,0,0]", "invalid type: floating point `1.0`, expected u8"},
  };
  for (const auto& c : cases) {
    auto h = read_text<MessageHeader>(c.text);
    ASSERT_FALSE(h.has_value()) << c.text;
    EXPECT_EQ(h.error().text(), c.error) << c.text;
  }
}

TEST(MessageHeaderJson, LargeHeaderTakesSixteenBitCounts) {
  auto h = read_text<MessageHeaderLarge>(
      R"({"numSignedAccounts":65535,"numReadonlySignedAccounts":256,"numReadonlyUnsignedAccounts":0})");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(*h, (MessageHeaderLarge{65535, 256, 0}));

  auto big = read_text<MessageHeaderLarge>("[65536,0,0]");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "invalid value: integer `65536`, expected u16");

  // The name numRequiredSignatures is not accepted in place of numSignedAccounts.
  auto legacy_keys = read_text<MessageHeaderLarge>(
      R"({"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0})");
  ASSERT_FALSE(legacy_keys.has_value());
  EXPECT_EQ(legacy_keys.error().text(), "missing field `numSignedAccounts`");

  auto short_array = read_text<MessageHeaderLarge>("[1]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().text(), "invalid length 1, expected struct MessageHeaderLarge with 3 elements");
}

}  // namespace
