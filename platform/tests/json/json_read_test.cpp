/*
 * Checks that JSON values read into typed C++ records, numbers, unit enums, tagged and untagged
 * variants and lists, with the exact error text for each refusal. Probe, with its `read_json`
 * overload, drives the RecordReader tests, and Encoding maps names to enumerators through a name
 * table. `error_of` turns a read into its error text so that tables of Failure cases compare plain
 * strings. Context::direct is the default context; Context::aside changes the too-many-elements
 * text and lets a unit case accept `{}` as well as null.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "testing/json.hpp"

namespace probe {

using platform::Result;
using platform::json::Context;
using platform::json::RecordReader;
using platform::json::Tag;
using platform::json::Value;

// A record with each kind of field: required, optional, defaulted (three-state: absent, null,
// value), and a required field after the defaulted one.
struct Probe {
  std::uint64_t slot = 0;
  std::string name;
  // Absent and null both leave this empty, whether the record comes as an object or as an array.
  std::optional<std::uint32_t> height;
  std::optional<std::string> note;  // defaulted: absent -> "absent", null -> none
  // Each element is checked against the u8 range, so 256 or -1 inside the list fails the whole
  // record.
  std::vector<std::uint8_t> flags;
};

// Tag<Probe> picks this overload for reads of Probe, including the `reader<Probe>` case in the
// untagged union below.
Result<Probe> read_json(Tag<Probe>, const Value& v, const Context& ctx) {
  Probe p;
  // The first text ends type errors ("expected struct Probe"); the second ends too-few-elements
  // errors in the array form ("expected struct Probe with 5 elements").
  RecordReader r(v, ctx, "struct Probe", "struct Probe with 5 elements");
  // The call order fixes the array-form positions, slot at 0 through flags at 4, and the order in
  // which missing fields are reported, so reordering these calls changes both.
  r.required("slot", p.slot)
      .required("name", p.name)
      .optional("height", p.height)
      .defaulted("note", p.note, std::optional<std::string>("absent"))
      .required("flags", p.flags);
  // `finish` yields the first failure found: a value error in the object's own order comes before
  // any missing field.
  if (auto s = r.finish(); !s) return platform::fail(s.error());
  return p;
}

// Enumerators are listed in the same order as `encoding_names`, so "base64" reads as Base64.
enum class Encoding { Base58, Base64, Json };
constexpr std::string_view encoding_names[] = {"base58", "base64", "json"};

Result<Encoding> read_json(Tag<Encoding>, const Value& v, const Context& ctx) {
  // Accepts a bare name or a single-key map whose value is null, or `{}` as well under
  // Context::aside; an unmatched name lists all three names.
  return platform::json::read_unit_enum<Encoding>(v, ctx, encoding_names);
}

}  // namespace probe

namespace platform::json {
namespace {

using probe::Encoding;
using probe::Probe;
using poller_testing::json;

// A read that succeeds gives "<read>", which a failing comparison then prints, rather than an
// empty string.
template <typename T>
std::string error_of(std::string_view text, Context ctx = Context::direct()) {
  auto r = read<T>(json(text), ctx);
  return r ? std::string("<read>") : r.error().text();
}

// An input text and the exact error its read must give.
struct Failure {
  const char* json;
  const char* error;
};

// Object keys may come in any order; the array form takes fields by position, with null in the
// optional and defaulted slots.
TEST(JsonRecord, ReadsBothForms) {
  auto obj = read<Probe>(json(R"({"flags":[1,255],"name":"n","slot":7,"height":3,"note":"x"})"));
  ASSERT_TRUE(obj.has_value()) << obj.error().text();
  EXPECT_EQ(obj->slot, 7u);
  EXPECT_EQ(obj->name, "n");
  EXPECT_EQ(obj->height, 3u);
  EXPECT_EQ(obj->note, "x");
  EXPECT_EQ(obj->flags, (std::vector<std::uint8_t>{1, 255}));

  // A null in the defaulted slot gives none, not the "absent" default.
  auto arr = read<Probe>(json(R"([7, "n", null, null, [1]])"));
  ASSERT_TRUE(arr.has_value()) << arr.error().text();
  EXPECT_EQ(arr->height, std::nullopt);
  EXPECT_EQ(arr->note, std::nullopt);
  EXPECT_EQ(arr->flags, (std::vector<std::uint8_t>{1}));
}

// The defaulted field has three states: an absent key takes the default "absent", null gives none,
// and any other value is read as a string.
TEST(JsonRecord, OptionalAndDefaultedFields) {
  auto absent = read<Probe>(json(R"({"slot":1,"name":"n","flags":[]})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->height, std::nullopt);
  EXPECT_EQ(absent->note, "absent");

  auto null = read<Probe>(json(R"({"slot":1,"name":"n","flags":[],"height":null,"note":null})"));
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->height, std::nullopt);
  EXPECT_EQ(null->note, std::nullopt);
}

// Unknown keys are skipped even when nested, and "Slot" is not "slot": its bad value is never
// read, and alone it leaves `slot` missing.
TEST(JsonRecord, UnknownKeysAreSkippedAndKeysAreExact) {
  auto r = read<Probe>(json(R"({"x":{"y":[1,"z"]},"slot":1,"name":"n","flags":[],"Slot":"bad"})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->slot, 1u);
  EXPECT_EQ(error_of<Probe>(R"({"Slot":1,"name":"n","flags":[]})"), "missing field `slot`");
}

TEST(JsonRecord, ReadingFailures) {
  // The too-few length is the index of the first required field without an element, not the array
  // size: for `[1,"n",null]` the optional and defaulted slots at 2 and 3 are skipped and flags at
  // index 4 is missing, so it reports 4. Integral floats such as 1.0, 1e2 and 2^64 are refused as
  // floating point, not as integers.
  const Failure cases[] = {
      // each missing field, first missing in declaration order
      {R"({})", "missing field `slot`"},
      {R"({"name":"n","flags":[]})", "missing field `slot`"},
      {R"({"slot":1,"flags":[]})", "missing field `name`"},
      {R"({"slot":1,"name":"n"})", "missing field `flags`"},
      // wrong types, null for a required field
      {R"({"slot":"1","name":"n","flags":[]})", R"(invalid type: string "1", expected u64)"},
      {R"({"slot":null,"name":"n","flags":[]})", "invalid type: null, expected u64"},
      {R"({"slot":1,"name":5,"flags":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"slot":1,"name":"n","flags":{}})", "invalid type: map, expected a sequence"},
      {R"({"slot":1,"name":"n","flags":[true]})", "invalid type: boolean `true`, expected u8"},
      {R"({"slot":1,"name":"n","flags":[],"note":[]})", "invalid type: sequence, expected a string"},
      // numbers: out of each width, negative, fraction, exponent
      {R"({"slot":1,"name":"n","flags":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"slot":1,"name":"n","flags":[],"height":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"slot":1,"name":"n","flags":[],"height":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"slot":18446744073709551616,"name":"n","flags":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"slot":1.5,"name":"n","flags":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"slot":1.0,"name":"n","flags":[]})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"slot":1e2,"name":"n","flags":[]})", "invalid type: floating point `100.0`, expected u64"},
      // a value error comes before a missing field, the first in the object's order wins
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"flags":"f","name":5,"slot":"s"})", R"(invalid type: string "f", expected a sequence)"},
      {R"({"height":"h","slot":"s"})", R"(invalid type: string "h", expected u32)"},
      // neither object nor array
      {"5", "invalid type: integer `5`, expected struct Probe"},
      {"-5", "invalid type: integer `-5`, expected struct Probe"},
      {R"("s")", R"(invalid type: string "s", expected struct Probe)"},
      {"null", "invalid type: null, expected struct Probe"},
      {"true", "invalid type: boolean `true`, expected struct Probe"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Probe"},
      // array form: too few (position of the first required field without element), too many
      {"[]", "invalid length 0, expected struct Probe with 5 elements"},
      {"[1]", "invalid length 1, expected struct Probe with 5 elements"},
      {R"([1,"n"])", "invalid length 2, expected struct Probe with 5 elements"},
      {R"([1,"n",null])", "invalid length 4, expected struct Probe with 5 elements"},
      {R"([1,"n",null,null])", "invalid length 4, expected struct Probe with 5 elements"},
      {R"([1,"n",null,null,[],0])", "invalid length 6, expected fewer elements in array"},
      // array form: elements fail in order, before a length error
      {R"(["s",5])", R"(invalid type: string "s", expected u64)"},
      {R"([1,5])", "invalid type: integer `5`, expected a string"},
      {R"([1,"n",null,null,[],"x",{}])", "invalid length 7, expected fewer elements in array"},
      {R"([1,"n",null,null,[-1],0])", "invalid value: integer `-1`, expected u8"},
  };
  // Each case is read under the default Context::direct.
  for (const auto& c : cases) EXPECT_EQ(error_of<Probe>(c.json), c.error) << c.json;
}

// Under Context::aside only the too-many text changes, to "expected N elements in sequence";
// too-few and type errors read the same as under direct.
TEST(JsonRecord, SetAsideChangesOnlyTheTooManyText) {
  EXPECT_EQ(error_of<Probe>(R"([1,"n",null,null,[],0])", Context::aside()),
            "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(error_of<Probe>(R"([1,"n"])", Context::aside()), "invalid length 2, expected struct Probe with 5 elements");
  EXPECT_EQ(error_of<Probe>("7", Context::aside()), "invalid type: integer `7`, expected struct Probe");

  Value one = json("[1, 2]");
  std::uint8_t x = 0;
  RecordReader r(one, Context::aside(), "struct One", "struct One with 1 element");
  r.required("x", x);
  // With one field the text uses the singular "element".
  EXPECT_EQ(r.finish().error().text(), "invalid length 2, expected 1 element in sequence");
}

TEST(JsonRecord, FormsCanBeRestricted) {
  std::uint8_t a = 0;
  std::string b;
  Value obj = json(R"({"a":1})");
  // `element` reads by position only; with Forms::array_only a map is refused as a type error and
  // a short array as a length error, both with the given text.
  RecordReader tuple(obj, Context::direct(), "a tuple of size 2", "a tuple of size 2", RecordReader::Forms::array_only);
  tuple.element(a).element(b);
  EXPECT_EQ(tuple.finish().error().text(), "invalid type: map, expected a tuple of size 2");

  Value short_arr = json("[1]");
  RecordReader tuple2(short_arr, Context::direct(), "a tuple of size 2", "a tuple of size 2",
                      RecordReader::Forms::array_only);
  tuple2.element(a).element(b);
  EXPECT_EQ(tuple2.finish().error().text(), "invalid length 1, expected a tuple of size 2");

  Value arr = json("[1]");
  // The length text is unused here: with Forms::object_only an array is refused by type before any
  // length check.
  RecordReader object_only(arr, Context::direct(), "struct Top", "unused", RecordReader::Forms::object_only);
  object_only.required("a", a);
  EXPECT_EQ(object_only.finish().error().text(), "invalid type: sequence, expected struct Top");
}

TEST(JsonRecord, FlattenedMembersAndDuplicates) {
  Value v = json(R"({"b":"x","slot":2,"a":1,"c":null})");
  std::uint64_t slot = 0;
  RecordReader outer(v, Context::direct(), "struct Top", "unused", RecordReader::Forms::object_only);
  outer.required("slot", slot);
  ASSERT_TRUE(outer.finish().has_value());
  // `rest` gives the members no field took, in the object's order (b, a, c rather than sorted),
  // after a successful `finish`.
  const auto rest = outer.rest();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].key, "b");
  EXPECT_EQ(rest[1].key, "a");
  EXPECT_EQ(rest[2].key, "c");

  std::uint8_t a = 0;
  std::string b;
  // A reader built over loose members takes the object form only, with no expectation texts.
  RecordReader inner(rest, Context::aside());
  inner.required("a", a).required("b", b);
  ASSERT_TRUE(inner.finish().has_value());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "x");

  RecordReader missing(rest, Context::aside());
  missing.required("a", a).required("transaction", b);
  EXPECT_EQ(missing.finish().error().text(), "missing field `transaction`");

  // A parsed object never repeats a key; members taken apart by hand may.
  const Value one(1), bad("x");
  // Each Member keeps a pointer to its value, so `one` and `bad` must outlive the readers that use
  // these arrays.
  const Member twice[] = {{"slot", &one}, {"slot", &one}};
  RecordReader dup(twice, Context::aside());
  dup.required("slot", slot);
  EXPECT_EQ(dup.finish().error().text(), "duplicate field `slot`");
  const Member bad_first[] = {{"slot", &bad}, {"slot", &one}};
  RecordReader dup2(bad_first, Context::aside());
  dup2.required("slot", slot);
  // When the first of two equal keys fails to read, its value error comes before the duplicate
  // check.
  EXPECT_EQ(dup2.finish().error().text(), R"(invalid type: string "x", expected u64)");
}

TEST(JsonNumbers, StrictPerWidth) {
  EXPECT_EQ(read<std::uint8_t>(json("255")), 255);
  EXPECT_EQ(read<std::uint16_t>(json("65535")), 65535);
  EXPECT_EQ(read<std::uint32_t>(json("4294967295")), 4294967295u);
  EXPECT_EQ(read<std::uint64_t>(json("18446744073709551615")), 18446744073709551615u);
  // Both i64 ends read exactly; one past either end is refused below, the lower one as a float
  // because the parser made it one.
  EXPECT_EQ(read<std::int64_t>(json("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(read<std::int64_t>(json("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(read<std::uint64_t>(json("0")), 0u);
  EXPECT_EQ(read<std::int64_t>(json("-5")), -5);
  // A double target accepts integers as well as fractions and exponents.
  EXPECT_EQ(read<double>(json("5")), 5.0);
  EXPECT_EQ(read<double>(json("-5")), -5.0);
  EXPECT_EQ(read<double>(json("1.5e3")), 1500.0);

  const std::pair<std::string, std::string> u8[] = {
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"-0", "invalid type: floating point `-0.0`, expected u8"},
      {"0.5", "invalid type: floating point `0.5`, expected u8"},
      {"\"5\"", R"(invalid type: string "5", expected u8)"},
      {"[]", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u8"},
      {"false", "invalid type: boolean `false`, expected u8"},
  };
  for (const auto& [text, error] : u8) EXPECT_EQ(error_of<std::uint8_t>(text), error) << text;
  EXPECT_EQ(error_of<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(error_of<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64");
  EXPECT_EQ(error_of<std::int64_t>("1e2"), "invalid type: floating point `100.0`, expected i64");
  EXPECT_EQ(error_of<double>("\"1\""), R"(invalid type: string "1", expected f64)");
  EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean");

  // Values built in code hold positive numbers as signed integers; they read the same.
  EXPECT_EQ(read<std::uint8_t>(Value(std::int64_t{200})), 200);
  EXPECT_EQ(read<std::uint8_t>(Value(0)), 0);
}

// `float_text` gives the shortest digits that round-trip, adds ".0" to whole numbers, and switches
// to exponent form below 1e-5 and from 1e16 up: 0.00001 stays plain, 0.000001 becomes 1e-6, 1e15
// stays plain and 1e16 becomes 1e16.
TEST(JsonNumbers, FloatText) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {123.456, "123.456"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(float_text(v), text);
}

TEST(JsonDescribe, FoundValues) {
  EXPECT_EQ(describe(json(R"("a\"b\\c\n\t")")), R"(string "a\"b\\c\n\t")");
  EXPECT_EQ(describe(json("\"\\u0000\\u0007\"")), R"(string "\0\u{7}")");
  EXPECT_EQ(describe(json("null")), "null");
  EXPECT_EQ(describe(json("[1]")), "sequence");
  EXPECT_EQ(describe(json(R"({"a":1})")), "map");
}

// One name is listed bare, two are joined with "or", three or more follow "one of", and an empty
// list says there are no variants.
TEST(JsonErrors, UnknownVariantListings) {
  const std::string_view one[] = {"base64"};
  const std::string_view two[] = {"Ok", "Err"};
  const std::string_view three[] = {"Fee", "Rent", "Staking"};
  EXPECT_EQ(unknown_variant("x", one).text(), "unknown variant `x`, expected `base64`");
  EXPECT_EQ(unknown_variant("ok", two).text(), "unknown variant `ok`, expected `Ok` or `Err`");
  EXPECT_EQ(unknown_variant("fee", three).text(), "unknown variant `fee`, expected one of `Fee`, `Rent`, `Staking`");
  EXPECT_EQ(unknown_variant("x", {}).text(), "unknown variant `x`, there are no variants");
}

TEST(JsonUnitEnum, Forms) {
  EXPECT_EQ(read<Encoding>(json(R"("base64")")), Encoding::Base64);
  EXPECT_EQ(read<Encoding>(json(R"({"json":null})")), Encoding::Json);
  EXPECT_EQ(read<Encoding>(json(R"({"base58":{}})"), Context::aside()), Encoding::Base58);

  const Failure cases[] = {
      {R"("Base64")", "unknown variant `Base64`, expected one of `base58`, `base64`, `json`"},
      {R"(" base64")", "unknown variant ` base64`, expected one of `base58`, `base64`, `json`"},
      {R"({"nope":null})", "unknown variant `nope`, expected one of `base58`, `base64`, `json`"},
      {R"({"base58":{}})", "invalid type: map, expected unit"},
      {R"({"base58":1})", "invalid type: integer `1`, expected unit"},
      {R"({"base58":[]})", "invalid type: sequence, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"base58":null,"base64":null})", "invalid value: map, expected map with a single key"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"base64\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Encoding>(c.json), c.error) << c.json;
  EXPECT_EQ(error_of<Encoding>(R"({"base58":{"a":1}})", Context::aside()), "invalid type: map, expected unit");
}

// `read_variant` gives the case index and name; a bare string carries no content, so every content
// accessor reports a unit variant.
TEST(JsonVariantContent, DataCarryingCases) {
  const std::string_view names[] = {"Unit", "New", "Tuple", "Struct"};
  const Value bare_value = json(R"("New")");
  auto bare = read_variant(bare_value, names);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->index, 1u);
  EXPECT_EQ(bare->content, nullptr);
  EXPECT_EQ(read_newtype_content<std::uint8_t>(*bare, {}).error().text(),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(tuple_variant_content(*bare).error().text(), "invalid type: unit variant, expected tuple variant");
  EXPECT_EQ(struct_variant_content(*bare).error().text(), "invalid type: unit variant, expected struct variant");

  Value v = json(R"({"Tuple":{"a":1}})");
  auto tagged = read_variant(v, names);
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->name, "Tuple");
  EXPECT_EQ(tuple_variant_content(*tagged).error().text(), "invalid type: map, expected tuple variant");
  EXPECT_TRUE(struct_variant_content(*tagged).has_value());
  Value n = json(R"({"Struct":5})");
  EXPECT_EQ(struct_variant_content(*read_variant(n, names)).error().text(),
            "invalid type: integer `5`, expected struct variant");
  const std::string_view ok_err[] = {"Ok", "Err"};
  // A newtype-unit case accepts only null under the default context; an empty string marks the
  // passing case.
  for (const auto& [text, error] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"("Ok")", "invalid type: unit variant, expected newtype variant"},
           {R"({"Ok":1})", "invalid type: integer `1`, expected unit"},
           {R"({"Ok":{}})", "invalid type: map, expected unit"},
           {R"({"Ok":null})", ""}}) {
    const Value value = json(text);
    auto var = read_variant(value, ok_err);
    ASSERT_TRUE(var.has_value());
    auto s = read_newtype_unit_content(*var, {});
    EXPECT_EQ(s ? std::string() : s.error().text(), error) << text;
  }
  Value empty = json(R"({"Ok":{}})");
  // Under Context::aside an empty object also counts as unit content.
  EXPECT_TRUE(read_newtype_unit_content(*read_variant(empty, ok_err), Context::aside()));

  Value nv = json(R"({"New":300})");
  EXPECT_EQ(read_newtype_content<std::uint8_t>(*read_variant(nv, names), {}).error().text(),
            "invalid value: integer `300`, expected u8");
}

using Union = std::variant<std::uint8_t, Probe, std::string>;

Result<Union> read_union(const Value& v) {
  // Readers are tried in this order and the first that reads wins, so a small number becomes the
  // u8 case and never reaches Probe.
  return read_untagged<Union>(v, "Union", reader<std::uint8_t>, reader<Probe>, reader<std::string>);
}

TEST(JsonUntagged, FirstCaseThatReadsWins) {
  EXPECT_EQ(read_union(json("5"))->index(), 0u);
  EXPECT_EQ(read_union(json(R"([1,"n",null,null,[]])"))->index(), 1u);
  EXPECT_EQ(read_union(json(R"("")"))->index(), 2u);
  // Each text fails all three readers (300 is past u8, `[1]` is too short for Probe), and the
  // cases' own errors give way to one union-level text.
  for (const char* text : {"300", "-1", "1.5", "null", "[1]", R"([1,"n",null,null,[],0])", "{}"}) {
    auto r = read_union(json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), "data did not match any variant of untagged enum Union");
  }
}

TEST(JsonUntagged, CasesAreReadSetAside) {
  std::vector<std::string> seen;
  // Records each case's error text, showing which context the case was read under.
  auto probe_case = [&seen](const Value& v, const Context& c) -> Result<Union> {
    auto r = read<Probe>(v, c);
    if (!r) {
      seen.push_back(r.error().text());
      return fail(r.error());
    }
    return Union(*r);
  };
  EXPECT_FALSE(read_untagged<Union>(json(R"([1,"n",null,null,[],0])"), "Union", probe_case));
  ASSERT_EQ(seen.size(), 1u);
  // The too-many text is the aside form, so untagged cases are read under Context::aside even
  // though the outer read uses none.
  EXPECT_EQ(seen[0], "invalid length 6, expected 5 elements in sequence");
  // Inside a case a unit case also takes an empty object.
  auto e = read_untagged<Encoding>(json(R"({"base64":{}})"), "E", reader<Encoding>);
  EXPECT_EQ(e, Encoding::Base64);
}

// A list stops at its first bad element, so 300 is reported and "x" is never reached; null is
// refused unless the list is wrapped in an optional.
TEST(JsonLists, ReadInOrderAndFailWhole) {
  EXPECT_EQ(read<std::vector<std::string>>(json(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of<std::vector<std::uint8_t>>("[1, 2, 300, \"x\"]"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(error_of<std::vector<std::uint8_t>>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(read<std::optional<std::vector<std::uint8_t>>>(json("null")), std::nullopt);
  // Reading into Value keeps the members in their parsed order.
  EXPECT_EQ(read<Value>(json(R"({"b":null,"a":[1]})"))->dump(), R"({"b":null,"a":[1]})");
}

}  // namespace
}  // namespace platform::json
