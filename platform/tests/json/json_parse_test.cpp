#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/debug.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8.hpp"

namespace platform::json {
namespace {

std::string nested(int depth, char open, char close, const std::string& inner) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonParse, NestingIsLimitedTo256Levels) {
  EXPECT_TRUE(parse(nested(256, '[', ']', "")).has_value());
  EXPECT_TRUE(parse(nested(256, '{', '}', "1")).has_value());
  EXPECT_TRUE(parse(nested(255, '[', ']', "{}")).has_value());

  for (const auto& text : {nested(257, '[', ']', ""), nested(257, '{', '}', "1"), nested(256, '[', ']', "{}"),
                           nested(100000, '[', ']', "")}) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "JSON nesting exceeds 256 levels");
  }
}

TEST(JsonParse, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto v = parse(R"({"a":1,"b":2,"a":{"x":[3]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v), R"({"a":{"x":[3]},"b":2})");
}

TEST(JsonParse, NumberKinds) {
  auto v = parse(R"([0, 5, -5, -0, 1.0, 1e2, 18446744073709551615, 18446744073709551616,
                     -9223372036854775808, -9223372036854775809])");
  ASSERT_TRUE(v.has_value());
  const auto& a = *v;
  EXPECT_EQ(a[0].type(), Value::value_t::number_unsigned);
  EXPECT_EQ(a[1].type(), Value::value_t::number_unsigned);
  EXPECT_EQ(a[2].type(), Value::value_t::number_integer);
  // "-0" is not the integer 0 to the readers.
  EXPECT_EQ(a[3].type(), Value::value_t::number_float);
  EXPECT_TRUE(std::signbit(a[3].get<double>()));
  EXPECT_EQ(a[4].type(), Value::value_t::number_float);
  EXPECT_EQ(a[5].type(), Value::value_t::number_float);
  EXPECT_EQ(a[6].type(), Value::value_t::number_unsigned);
  EXPECT_EQ(a[7].type(), Value::value_t::number_float);
  EXPECT_EQ(a[8].type(), Value::value_t::number_integer);
  EXPECT_EQ(a[9].type(), Value::value_t::number_float);
}

TEST(JsonParse, FailuresAreResults) {
  for (const char* text :
       {"", "   ", "{", "[1,]", "{\"a\" 1}", "tru", "1 2", "{} x", "\"\xff\"", "\"\\ud800\"", "01", "NaN"}) {
    auto v = parse(text);
    EXPECT_FALSE(v.has_value()) << text;
    if (!v) {
      EXPECT_FALSE(v.error().text().empty());
      EXPECT_NE(v.error().text().front(), '[') << v.error().text();
    }
  }
  auto big = parse("[1e400]");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "number overflow parsing '1e400'");
  EXPECT_TRUE(parse(" \t\r\n{\"a\": [true, false, null]}\n ").has_value());
}

TEST(JsonParse, ARawNulIsRefusedWherever) {
  // The library's lexer took a NUL for the end of the text: what stood before it parsed.
  const std::string text = std::string("{\"result\":1}\0{\"error\":{\"code\":1}}", 32);
  const struct {
    std::string text;
    std::size_t at;
  } cases[] = {
      {std::string("{\"a\":1}\0x", 9), 7},
      {std::string("{\"a\":1}\0", 8), 7},
      {std::string("\0", 1), 0},
      {std::string("[1,\0]", 5), 3},
      {text, 12},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << platform::debug_text(c.text);
    EXPECT_EQ(v.error().text(), "invalid JSON: a raw NUL byte at offset " + std::to_string(c.at));
  }
  // Inside a text, as before.
  EXPECT_FALSE(parse(std::string("\"a\0b\"", 5)).has_value());
  EXPECT_EQ(dump(*parse("\"a\\u0000b\"")), "\"a\\u0000b\"");
}

// Every container was reserved at its final size: an ordered object that grew copied its members.
bool reserved_exactly(const Value& v) {
  if (v.is_array()) {
    const auto& a = *v.get_ptr<const Value::array_t*>();
    if (a.capacity() != a.size()) return false;
    for (const Value& e : a) {
      if (!reserved_exactly(e)) return false;
    }
  } else if (v.is_object()) {
    const Value::object_t::Container& o = *v.get_ptr<const Value::object_t*>();
    if (o.capacity() != o.size()) return false;
    for (const auto& m : o) {
      if (!reserved_exactly(m.second)) return false;
    }
  }
  return true;
}

// The counts a scan keeps inline, and those a parse scans for itself past them.
TEST(JsonParse, AScannedTextParsesAsTheTextWithEveryContainerReservedOnce) {
  const auto records = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::string(R"({"a":1,"b":[2,3,4]})");
    return out + "]";
  };
  // 1 + 2 * n containers: below, at and past what a scan keeps inline.
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{3}, (Scanned::kCounts - 1) / 2, Scanned::kCounts / 2, std::size_t{500}}) {
    SCOPED_TRACE(n);
    const std::string text = R"({"jsonrpc":"2.0","result":)" + records(n) + R"(,"id":7})";
    const Scanned scanned = scan(text);
    EXPECT_EQ(scanned.bytes, parsed_size(text));
    EXPECT_EQ(scanned.containers, 2 + 2 * n);
    auto whole = parse(text);
    auto given = parse(text, parsed_size_limit(text.size()), scanned);
    ASSERT_TRUE(whole.has_value() && given.has_value());
    EXPECT_EQ(dump(*given), dump(*whole));
    EXPECT_TRUE(reserved_exactly(*whole));
    EXPECT_TRUE(reserved_exactly(*given));
  }
  // A scanned text is refused as the text is.
  for (const std::string& text : {std::string(R"({"a":[1,2,3],"b":"some text"})"), std::string("[1,]"),
                                  std::string("[\"a\0\"]", 6), nested(300, '[', ']', "")}) {
    for (const std::size_t limit : {std::size_t{64}, parsed_size_limit(text.size())}) {
      SCOPED_TRACE(text.substr(0, 40) + " within " + std::to_string(limit));
      auto whole = parse(text, limit);
      auto given = parse(text, limit, scan(text));
      ASSERT_EQ(whole.has_value(), limit != 64 && text.starts_with("{"));
      ASSERT_EQ(given.has_value(), whole.has_value());
      if (!whole) {
        EXPECT_EQ(given.error().text(), whole.error().text());
      }
    }
  }
}

// A caller's scan with counts the text cannot hold reserves no more than the text can: the parse
// comes out the same, each container within the text's size.
TEST(JsonParse, CountsOfAWrongScanAreHeldToTheText) {
  const std::string text = R"({"a":[1,2],"b":[[],{}]})";
  Scanned wrong = scan(text);
  for (std::size_t i = 0; i < wrong.containers; ++i) wrong.counts[i] = 1'000'000;
  auto given = parse(text, parsed_size_limit(text.size()), wrong);
  ASSERT_TRUE(given.has_value()) << given.error().text();
  EXPECT_EQ(dump(*given), text);
  const Value::object_t::Container& root = *given->get_ptr<const Value::object_t*>();
  std::size_t reserved = root.capacity();
  for (const auto& member : root) {
    reserved += member.second.get_ptr<const Value::array_t*>()->capacity();
  }
  EXPECT_LE(reserved, text.size());
}

TEST(JsonWrite, DumpIsCompactKeepsKeyOrderAndReplacesBadUtf8) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = std::string("ok\xff");
  EXPECT_EQ(dump(v), "{\"z\":1,\"a\":\"ok\xEF\xBF\xBD\"}");
  EXPECT_EQ(platform::debug(v), dump(v));
  EXPECT_EQ(platform::debug(std::optional<Value>(Value("x"))), "Some(\"x\")");
}

// The cut never splits an escape or a character: what stands before the note, closed with a
// quote, is still a JSON string, and it loses no more than the piece the cut fell in.
TEST(JsonWrite, DumpCutEndsAtAWholeEscapeOrCharacter) {
  struct Case {
    const char* raw;      // the character in the value
    std::size_t written;  // its bytes in the JSON text
  };
  const Case cases[] = {
      {"\"", 2}, {"\\", 2}, {"\n", 2}, {"\x01", 6}, {"\xC3\xA9", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
  };
  for (const Case& c : cases) {
    // The piece starts at every byte from just before the cut to its first byte on the cut.
    for (std::size_t into = 0; into < c.written; ++into) {
      const Value v(std::string(kQuotedBytes - 1 - into, 'a') + c.raw + std::string(100, 'b'));
      const std::string whole = dump(v);
      const std::string cut = dump_cut(v);
      const std::string note = cut_note(whole.size());
      const std::string at = dump(Value(c.raw)) + " at " + std::to_string(into);
      ASSERT_GE(cut.size(), note.size()) << at;
      ASSERT_EQ(cut.substr(cut.size() - note.size()), note) << at;
      const std::string head = cut.substr(0, cut.size() - note.size());
      EXPECT_EQ(whole.substr(0, head.size()), head) << at;
      EXPECT_EQ(head.size(), into == 0 ? kQuotedBytes : kQuotedBytes - into) << at;
      const Result<Value> closed = parse(head + "\"");
      if (!closed) {
        ADD_FAILURE() << at << ": the text before the note ends in " << head.substr(head.size() - 6);
        continue;
      }
      EXPECT_EQ(closed->get_ref<const std::string&>(), std::string(kQuotedBytes - 1 - into, 'a')) << at;
    }
  }
}

}  // namespace
}  // namespace platform::json
