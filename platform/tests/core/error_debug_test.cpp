/*
 * Tests core formatting and parsing helpers. It covers the detailed form of Error with its chain
 * of causes, and the debug renderings of text, optionals, vectors, records, tuples and durations.
 * Strict decimal parsing is checked at each integer width. The UTF-8 check is run with each
 * sequence placed across the edges of its eight-byte ASCII runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/debug.hpp"
#include "platform/error.hpp"
#include "platform/numbers.hpp"
#include "platform/utf8.hpp"

namespace {

using platform::Error;

TEST(ErrorDetailedForm, ZeroOneAndThreeCauses) {
  EXPECT_EQ(Error("top").detailed(), "top");
  // context wraps the error: text() becomes the new outer message, and the old one becomes the
  // cause.
  const Error one = Error("inner").context("outer");
  EXPECT_EQ(one.text(), "outer");
  EXPECT_EQ(one.detailed(), "outer\n\nCaused by:\n    inner");
  const Error three = Error("root").context("b").context("a").context("top");
  // With several causes they are numbered from the nearest: 0 is the context added just before the
  // top one, and the root comes last.
  EXPECT_EQ(three.detailed(), "top\n\nCaused by:\n    0: a\n    1: b\n    2: root");
}

TEST(DebugForm, TextEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u{2028}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::debug_text(c.in), c.out) << c.in;
}

TEST(DebugForm, CompositesAndDurations) {
  EXPECT_EQ(platform::debug(std::optional<std::string>{}), "None");
  EXPECT_EQ(platform::debug(std::optional<std::string>{"x"}), "Some(\"x\")");
  EXPECT_EQ(platform::debug(std::vector<int>{}), "[]");
  EXPECT_EQ(platform::debug(std::vector<std::uint8_t>{1, 255}), "[1, 255]");
  EXPECT_EQ(platform::debug(-7), "-7");
  EXPECT_EQ(platform::debug(true), "true");
  EXPECT_EQ(platform::DebugRecord("Unit").finish(), "Unit");
  EXPECT_EQ(platform::DebugRecord("R").field("a", 1).field("b", std::string("x")).finish(), "R { a: 1, b: \"x\" }");
  EXPECT_EQ(platform::DebugTuple("T").value(3).value(std::string("y")).finish(), "T(3, \"y\")");
  using namespace std::chrono_literals;
  EXPECT_EQ(platform::debug(5s), "5s");
  // 1500ms prints as 1.5s while 500ms stays in ms, so the unit follows the size of the value, not
  // the input type.
  EXPECT_EQ(platform::debug(1500ms), "1.5s");
  EXPECT_EQ(platform::debug(500ms), "500ms");
  EXPECT_EQ(platform::debug(12us), "12µs");
  EXPECT_EQ(platform::debug(0ns), "0ns");
}

TEST(StrictDecimal, WidthsAndRefusals) {
  // Each width accepts its full range, and a leading plus sign is allowed.
  EXPECT_EQ(platform::parse_decimal<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(platform::parse_decimal<std::uint32_t>("+5"), 5u);
  EXPECT_EQ(platform::parse_decimal<std::uint16_t>("65535"), 65535u);
  EXPECT_EQ(platform::parse_decimal<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(platform::parse_decimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(platform::parse_decimal<std::int64_t>("9223372036854775807"), INT64_MAX);
  // Refused: empty text, a bare sign, a minus for an unsigned type, hex, surrounding blanks, one
  // past the maximum, an exponent, a fraction and a non-ASCII digit.
  for (const char* bad : {"", "+", "-1", "0x65", " 1", "1 ", "4294967296", "1e3", "1.0", "٣"}) {
    EXPECT_FALSE(platform::parse_decimal<std::uint32_t>(bad)) << bad;
  }
  EXPECT_FALSE(platform::parse_decimal<std::uint16_t>("65536"));
  EXPECT_FALSE(platform::parse_decimal<std::uint64_t>("18446744073709551616"));
  // 9223372036854775808 is refused as a positive number but accepted as INT64_MIN with a minus
  // sign, because the two signs have different limits.
  EXPECT_FALSE(platform::parse_decimal<std::int64_t>("9223372036854775808"));
  EXPECT_FALSE(platform::parse_decimal<std::int64_t>("-"));
}

}  // namespace

// Every refused or accepted sequence at every offset from the eight-byte runs that are skipped whole.
TEST(Utf8Check, SequencesAtEveryOffsetOfTheAsciiRuns) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Each entry is a byte sequence and whether is_utf8 must accept it; the refused ones are each
  // wrong in a different way.
  const std::vector<Case> cases = {
      {"\xc3\xa9", true},  {"\xe6\xbc\xa2", true},  {"\xf0\x9f\x98\x80", true},  {"\xff", false},     {"\xc3", false},
      {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false}, {"\x80", false},
  };
  for (const Case& c : cases) {
    // before runs from 0 to 17, so the sequence starts at every offset within and past two
    // eight-byte runs; after varies the tail around a run's length.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        EXPECT_EQ(platform::is_utf8(text), c.valid) << testing::PrintToString(c.bytes) << " after " << before;
      }
    }
  }
  EXPECT_TRUE(platform::is_utf8(std::string(64, 'x')));
  EXPECT_TRUE(platform::is_utf8(""));
}
