/*
 * Checks the JSON reading and writing of `PollerMessage`. `from_json` accepts an object whose keys
 * may come in any order and may include unknown keys. It also accepts a 7-element array in
 * declaration order, and it takes `type` either as a string or as a one-key map whose value is
 * null. Every failure yields a fixed message followed by " at line N column M". Offending values
 * in those messages are quoted up to 1024 bytes, then a byte count is added. `to_json` writes
 * compact text in declaration order, writes an absent orvane hash as null, and its output reads
 * back equal to the message.
 */
#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_struct.hpp"

namespace {

using common::shared_struct::PollerMessage;
using common::transaction_execution_struct::TransactionExecutionRequestType;

// The sample sits at range edges: `retry_count` is the u32 maximum, the start time is negative,
// and the data holds bytes 0 and 255.
PollerMessage sample() {
  return PollerMessage{
      .transaction_hash = "5Hx9",
      .orvane_transaction_hash = "orv1",
      .type = TransactionExecutionRequestType::Withdrawal,
      .request_account_address = "AccT",
      .request_account_data = {0, 1, 255},
      .retry_count = 4294967295u,
      .absolute_start_time_ms = -1700000000000,
  };
}

// The sample's fields as raw JSON values, in declaration order.
struct Field {
  std::string key;
  std::string value;
};
// Each value is raw JSON text with strings already quoted. The values must match `sample()` so
// that `object_of(sample_fields())` reads back equal to it.
std::vector<Field> sample_fields() {
  return {{"transaction_hash", "\"5Hx9\""},
          {"orvane_transaction_hash", "\"orv1\""},
          {"type", "\"Withdrawal\""},
          {"request_account_address", "\"AccT\""},
          {"request_account_data", "[0,1,255]"},
          {"retry_count", "4294967295"},
          {"absolute_start_time_ms", "-1700000000000"}};
}

// The comma is added before every pair except the first, because only "{" has been written at that
// point. Keys and values are pasted verbatim, with no escaping.
std::string object_of(const std::vector<Field>& fields) {
  std::string out = "{";
  for (const auto& f : fields) {
    if (out.size() > 1) out += ",";
    out += "\"" + f.key + "\":" + f.value;
  }
  return out + "}";
}

// The sample with one field's raw value replaced.
std::string sample_with(const std::string& key, const std::string& value) {
  // An unknown key leaves the body unchanged. A value may carry extra text such as `1,"x":2`,
  // which lets later tests inject more pairs or duplicates.
  auto fields = sample_fields();
  for (auto& f : fields) {
    if (f.key == key) f.value = value;
  }
  return object_of(fields);
}

// Drops every field whose key is listed and keeps the rest in declaration order.
std::string sample_without(const std::vector<std::string>& keys) {
  std::vector<Field> kept;
  for (const auto& f : sample_fields()) {
    if (std::find(keys.begin(), keys.end(), f.key) == keys.end()) kept.push_back(f);
  }
  return object_of(kept);
}

TEST(PollerMessageJson, AcceptsObjectInAnyOrderWithUnknownKeysAndTheArrayShape) {
  const PollerMessage expected = sample();
  // Every body must decode to `sample()`. They cover the plain object, a reordered object, the
  // array form and the map form of `type`. In the reordered body the key "Type" differs from
  // "type" only in case, so it is treated as an unknown key and does not count as a duplicate.
  const std::vector<std::string> bodies = {
      object_of(sample_fields()),
      // Reordered, with unknown keys of every JSON type and whitespace of every kind.
      " \t\r\n{ \"absolute_start_time_ms\" : -1700000000000 ,\n\"x\":{\"a\":[1,{\"b\":null}],\"c\":-1.5e3},"
      "\"retry_count\":4294967295,\"Type\":7,\"type\":\"Withdrawal\",\"request_account_data\":[ 0 , 1 , 255 ],"
      "\"transaction_hash\":\"5Hx9\",\"z\":[true,false,\"\\u00e9\"],\"request_account_address\":\"AccT\","
      "\"orvane_transaction_hash\":\"orv1\"}\n\r\t ",
      "[\"5Hx9\",\"orv1\",\"Withdrawal\",\"AccT\",[0,1,255],4294967295,-1700000000000]",
      // The map form of a case without data.
      sample_with("type", "{\"Withdrawal\":null}"),
      sample_with("type", "{ \"Withdrawal\" : null }"),
  };
  for (const auto& body : bodies) {
    auto read = PollerMessage::from_json(body);
    ASSERT_TRUE(read.has_value()) << body << "\n" << read.error().text();
    EXPECT_EQ(*read, expected) << body;
  }
}

// An absent key, a JSON null and a null in the array's second slot all give `nullopt`.
TEST(PollerMessageJson, AbsentOrNullOrvaneHashReadsAsNoneAndIsWrittenAsNull) {
  for (const auto& body :
       {sample_without({"orvane_transaction_hash"}), sample_with("orvane_transaction_hash", "null"),
        std::string("[\"5Hx9\",null,\"Withdrawal\",\"AccT\",[0,1,255],4294967295,-1700000000000]")}) {
    auto read = PollerMessage::from_json(body);
    ASSERT_TRUE(read.has_value()) << body << "\n" << read.error().text();
    EXPECT_EQ(read->orvane_transaction_hash, std::nullopt);
    // The trailing comma in the search shows the null is written in its declared slot rather than
    // left out.
    EXPECT_NE(read->to_json().find("\"orvane_transaction_hash\":null,"), std::string::npos);
  }
}

TEST(PollerMessageJson, DecodesEscapesAndAcceptsTheEdgesOfEachNumberRange) {
  auto read =
      PollerMessage::from_json(sample_with("transaction_hash", R"("a\"b\\c\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00é")"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->transaction_hash, "a\"b\\c/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");

  // Both ends of the i64 range are accepted, as are 0 for the u32 count and an empty byte array.
  read = PollerMessage::from_json(sample_with("absolute_start_time_ms", "-9223372036854775808"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->absolute_start_time_ms, INT64_MIN);
  read = PollerMessage::from_json(sample_with("absolute_start_time_ms", "9223372036854775807"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->absolute_start_time_ms, INT64_MAX);
  read = PollerMessage::from_json(sample_with("retry_count", "0"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->retry_count, 0u);
  read = PollerMessage::from_json(sample_with("request_account_data", "[]"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(read->request_account_data.empty());
}

struct Bad {
  std::string name;
  std::string body;
  // The loop also requires the rest of the text to be exactly that position suffix.
  std::string error;  // the text before " at line N column M"
};

TEST(PollerMessageJson, RejectsWithTheReadersErrorPieces) {
  const std::string one_of = ", expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`";
  // When several fields are missing, the first in declaration order is reported, so `type` wins
  // over `retry_count`. A known key given twice is a duplicate even if the first value was null,
  // while a repeated unknown key is ignored. An eight-element array reports "trailing characters"
  // rather than a length error. An integer wider than 64 bits is classed as floating point.
  // Nesting 300 levels deep fails even inside an unknown key's value.
  const std::vector<Bad> cases = {
      {"transaction_hash missing", sample_without({"transaction_hash"}), "missing field `transaction_hash`"},
      {"type missing", sample_without({"type"}), "missing field `type`"},
      {"address missing", sample_without({"request_account_address"}), "missing field `request_account_address`"},
      {"data missing", sample_without({"request_account_data"}), "missing field `request_account_data`"},
      {"retry_count missing", sample_without({"retry_count"}), "missing field `retry_count`"},
      {"start missing", sample_without({"absolute_start_time_ms"}), "missing field `absolute_start_time_ms`"},
      {"declaration order decides", sample_without({"retry_count", "type"}), "missing field `type`"},
      {"repeated retry_count", object_of(sample_fields()).insert(1, "\"retry_count\":1,"),
       "duplicate field `retry_count`"},
      {"repeat after null", sample_with("orvane_transaction_hash", "null,\"orvane_transaction_hash\":\"x\""),
       "duplicate field `orvane_transaction_hash`"},
      {"repeated unknown key is fine but a known one is not",
       sample_with("type", "\"Swap\",\"extra\":1,\"extra\":2,\"type\":\"Swap\""), "duplicate field `type`"},
      {"six values", "[\"h\",null,\"Swap\",\"a\",[],1]",
       "invalid length 6, expected struct PollerMessage with 7 elements"},
      {"no values", "[]", "invalid length 0, expected struct PollerMessage with 7 elements"},
      {"eight values", "[\"h\",null,\"Swap\",\"a\",[],1,2,3]", "trailing characters"},
      {"seven and a comma", "[\"h\",null,\"Swap\",\"a\",[],1,2 , ]", "trailing comma"},
      {"a string", "\"hello\"", "invalid type: string \"hello\", expected struct PollerMessage"},
      {"a number", "12", "invalid type: integer `12`, expected struct PollerMessage"},
      {"null", "null", "invalid type: null, expected struct PollerMessage"},
      {"lower-case type", sample_with("type", "\"swap\""), "unknown variant `swap`" + one_of},
      {"unknown type in map form", sample_with("type", "{\"swap\":null}"), "unknown variant `swap`" + one_of},
      {"type as number", sample_with("type", "0"), "invalid type: integer `0`, expected string or map"},
      {"type map with a value", sample_with("type", "{\"Sweep\":1}"), "invalid type: integer `1`, expected unit"},
      {"transaction_hash null", sample_with("transaction_hash", "null"), "invalid type: null, expected a string"},
      {"address as number", sample_with("request_account_address", "5"),
       "invalid type: integer `5`, expected a string"},
      {"orvane hash as bool", sample_with("orvane_transaction_hash", "true"),
       "invalid type: boolean `true`, expected a string"},
      {"data as base64", sample_with("request_account_data", "\"AAE=\""),
       "invalid type: string \"AAE=\", expected a sequence"},
      {"data as map", sample_with("request_account_data", "{}"), "invalid type: map, expected a sequence"},
      {"data byte 256", sample_with("request_account_data", "[1,256]"), "invalid value: integer `256`, expected u8"},
      {"data byte negative", sample_with("request_account_data", "[-1]"), "invalid value: integer `-1`, expected u8"},
      {"data byte string", sample_with("request_account_data", "[\"1\"]"), "invalid type: string \"1\", expected u8"},
      {"data trailing comma", sample_with("request_account_data", "[1,]"), "trailing comma"},
      {"retry_count one past u32", sample_with("retry_count", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"retry_count negative", sample_with("retry_count", "-1"), "invalid value: integer `-1`, expected u32"},
      {"retry_count fraction", sample_with("retry_count", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {"retry_count exponent", sample_with("retry_count", "1e2"), "invalid type: floating point `1e2`, expected u32"},
      {"retry_count beyond 64 bits", sample_with("retry_count", "18446744073709551616"),
       "invalid type: floating point `18446744073709551616`, expected u32"},
      {"retry_count as text", sample_with("retry_count", "\"3\""), "invalid type: string \"3\", expected u32"},
      {"start past i64", sample_with("absolute_start_time_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"start fraction", sample_with("absolute_start_time_ms", "-2.0"),
       "invalid type: floating point `-2.0`, expected i64"},
      {"second value", object_of(sample_fields()) + " {}", "trailing characters"},
      {"trailing letter", object_of(sample_fields()) + "x", "trailing characters"},
      {"empty body", "", "EOF while parsing a value"},
      {"cut short", object_of(sample_fields()).substr(0, 40), "EOF while parsing a string"},
      {"leading zero", sample_with("retry_count", "01"), "invalid number"},
      {"bad escape", sample_with("transaction_hash", R"("\x")"), "invalid escape"},
      {"raw line break in text", sample_with("transaction_hash", "\"a\nb\""),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"invalid UTF-8", sample_with("transaction_hash", "\"\xff\""), "invalid unicode code point"},
      {"lone surrogate", sample_with("transaction_hash", R"("\udc00")"), "lone leading surrogate in hex escape"},
      {"object trailing comma", sample_with("absolute_start_time_ms", "1,"), "trailing comma"},
      {"missing colon", "{\"type\" \"Swap\"}", "expected `:`"},
      {"missing comma", "{\"type\":\"Swap\" \"x\":1}", "expected `,` or `}`"},
      {"non-string key", "{1:2}", "key must be a string"},
      {"bad literal", sample_with("orvane_transaction_hash", "nul"), "expected ident"},
      {"deep unknown value", sample_with("type", "\"Swap\",\"deep\":" + std::string(300, '[') + std::string(300, ']')),
       "recursion limit exceeded"},
  };
  // Lines count from 1 and columns may be 0, as the empty body shows.
  const std::regex position(" at line [1-9][0-9]* column [0-9]+$");
  for (const auto& c : cases) {
    auto read = PollerMessage::from_json(c.body);
    ASSERT_FALSE(read.has_value()) << c.name;
    const std::string& text = read.error().text();
    // The three checks are: the prefix matches, the remainder is only the position, and " at line
    // " first occurs right where the prefix ends.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name << ": " << text;
    EXPECT_TRUE(std::regex_search(text.substr(c.error.size()), position)) << c.name << ": " << text;
    EXPECT_EQ(text.find(" at line "), c.error.size()) << c.name << ": " << text;
  }
}

TEST(PollerMessageJson, LongOffendingValuesAreQuotedUpTo1024Bytes) {
  // Repeats `piece` n times.
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Each character is 2 bytes decoded, but 6 characters in the quoted debug form.
  const std::string nel = "\xc2\x85";  // U+0085, written \u{85} in the debug form
  const std::string one_of = ", expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`";
  const std::vector<Bad> cases = {
      {"exactly 1,024 bytes", sample_with("retry_count", "\"" + std::string(1024, 'x') + "\""),
       "invalid type: string \"" + std::string(1024, 'x') + "\", expected u32"},
      {"a wrong-typed string", sample_with("retry_count", "\"" + times(nel, 600) + "\""),
       "invalid type: string \"" + times("\\u{85}", 512) + "\"...(1200 bytes), expected u32"},
      {"cut at a character boundary", sample_with("retry_count", "\"a" + times("é", 600) + "\""),
       "invalid type: string \"a" + times("é", 511) + "\"...(1201 bytes), expected u32"},
      {"escapes count as what they stand for", sample_with("retry_count", "\"" + times("\\u0041", 1100) + "\""),
       "invalid type: string \"" + std::string(1024, 'A') + "\"...(1100 bytes), expected u32"},
      {"an unknown variant", sample_with("type", "\"" + std::string(2000, 'S') + "\""),
       "unknown variant `" + std::string(1024, 'S') + "`...(2000 bytes)" + one_of},
      {"an unknown variant in map form", sample_with("type", "{\"" + std::string(2000, 'S') + "\":null}"),
       "unknown variant `" + std::string(1024, 'S') + "`...(2000 bytes)" + one_of},
      {"a long fraction", sample_with("retry_count", "1." + std::string(2000, '0')),
       "invalid type: floating point `1." + std::string(1022, '0') + "`...(2002 bytes), expected u32"},
      {"a long integer", sample_with("absolute_start_time_ms", std::string(3000, '9')),
       "invalid type: floating point `" + std::string(1024, '9') + "`...(3000 bytes), expected i64"},
  };
  for (const auto& c : cases) {
    auto read = PollerMessage::from_json(c.body);
    ASSERT_FALSE(read.has_value()) << c.name;
    const std::string& text = read.error().text();
    // Compares everything before the position suffix in one piece.
    EXPECT_EQ(text.substr(0, text.find(" at line ")), c.error) << c.name;
  }
  // 16 MiB of one wrong-typed string: the text stays short.
  const std::string huge = sample_with("retry_count", "\"" + times(nel, 8u << 20) + "\"");
  // 8 << 20 = 8388608 NELs, which is 16777216 bytes. The quote still stops at 512 characters, or
  // 3072 escaped characters, so the message stays under 7000.
  auto read = PollerMessage::from_json(huge);
  ASSERT_FALSE(read.has_value());
  EXPECT_LT(read.error().text().size(), 7000u);
  EXPECT_NE(read.error().text().find("\"...(16777216 bytes), expected u32 at line 1 column "), std::string::npos);
}

// Lines count from 1 and columns count bytes within a line. Different errors land at different
// points. For example, in `{"type":"swap"}` column 14 is the closing quote of "swap", and in the
// third case column 25 is the last digit of 4294967296.
TEST(PollerMessageJson, ErrorPositionsCountLinesAndBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // After the repeated key (and the blank after it).
      {"{\n  \"retry_count\": 1,\n  \"retry_count\" : 2\n}", "duplicate field `retry_count` at line 3 column 16"},
      // At the closing brace.
      {"{\n\"x\": 1\n  }", "missing field `transaction_hash` at line 3 column 3"},
      // After the value that does not fit.
      {"{\"x\":0,\n\"retry_count\": 4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 2 column 25"},
      // At the first byte that follows the value.
      {"[\"h\",null,\"Swap\",\"a\",[],1,2]\n\n  x", "trailing characters at line 3 column 3"},
      {"[\"h\",null,\"Swap\",\"a\",[],1,2,]", "trailing comma at line 1 column 29"},
      // After the closing bracket of a short array.
      {"[\"h\",\n null]", "invalid length 2, expected struct PollerMessage with 7 elements at line 2 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"swap\"}",
       "unknown variant `swap`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep` at line 1 column 14"},
  };
  for (const auto& [body, error] : cases) {
    auto read = PollerMessage::from_json(body);
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_EQ(read.error().text(), error) << body;
  }
}

TEST(PollerMessageJson, WritesCompactTextInDeclarationOrderThatReadsBackEqual) {
  const PollerMessage msg = sample();
  // The output is compact, with no spaces, and keys follow declaration order.
  EXPECT_EQ(msg.to_json(),
            "{\"transaction_hash\":\"5Hx9\",\"orvane_transaction_hash\":\"orv1\",\"type\":\"Withdrawal\","
            "\"request_account_address\":\"AccT\",\"request_account_data\":[0,1,255],\"retry_count\":4294967295,"
            "\"absolute_start_time_ms\":-1700000000000}");

  PollerMessage awkward{
      .transaction_hash = "q\"b\\s\n\t\x01\x7f é",
      .orvane_transaction_hash = std::nullopt,
      .type = TransactionExecutionRequestType::Sweep,
      .request_account_address = "",
      .request_account_data = {},
      .retry_count = 0,
      .absolute_start_time_ms = INT64_MIN,
  };
  const std::string text = awkward.to_json();
  EXPECT_EQ(text,
            "{\"transaction_hash\":\"q\\\"b\\\\s\\n\\t\\u0001\x7f é\",\"orvane_transaction_hash\":null,"
            "\"type\":\"Sweep\",\"request_account_address\":\"\",\"request_account_data\":[],\"retry_count\":0,"
            "\"absolute_start_time_ms\":-9223372036854775808}");
  // Both messages must survive a write followed by a read unchanged.
  for (const auto& m : {msg, awkward}) {
    auto back = PollerMessage::from_json(m.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(PollerMessageJson, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  PollerMessage msg = sample();
  // A lone 0xFF byte is not valid UTF-8 text.
  msg.transaction_hash =
      "a\xff"
      "b";
  const std::string text = msg.to_json();
  // The invalid byte is written as U+FFFD (EF BF BD), so the output is valid JSON that parses. It
  // does not read back equal to the message.
  EXPECT_NE(text.find("\"transaction_hash\":\"a\xEF\xBF\xBD"
                      "b\""),
            std::string::npos)
      << text;
  EXPECT_TRUE(PollerMessage::from_json(text).has_value());
}

}  // namespace
