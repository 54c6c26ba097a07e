#pragma once
// The fixed pieces from which every JSON reading error text is composed. All return a
// `platform::Error` whose text is the whole message, e.g.
//   invalid type: string "x", expected u64
//   invalid value: integer `256`, expected u8
//   invalid length 5, expected struct UiAccount with 6 elements
//   missing field `lamports`
//   duplicate field `space`
//   unknown variant `Foo`, expected `Ok` or `Err`
//   data did not match any variant of untagged enum UiInstruction
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// How a reading error names a value found: "null", "boolean `true`", "integer `5`",
// "integer `-5`", "floating point `1.5`", "string \"x\"" (the text in its debug form),
// "sequence", "map".
std::string describe(const Value& found);

// A double as the reader writes it inside "floating point `...`": the shortest text that reads
// back as the same double, with ".0" on whole numbers and an exponent only for very large or
// small magnitudes ("1.5", "100.0", "-0.0", "1e21", "1.8446744073709552e19", "1e-7").
std::string float_text(double v);

// "invalid type: " + describe(found) + ", expected " + expected.
Error invalid_type(const Value& found, std::string_view expected);
// The same with a description of the found thing given as text (e.g. "unit variant").
Error invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: " + describe(found) + ", expected " + expected.
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_value_text(std::string_view found, std::string_view expected);
// "invalid length " + count + ", expected " + expected.
Error invalid_length(std::size_t count, std::string_view expected);
// "missing field `key`".
Error missing_field(std::string_view key);
// "duplicate field `key`".
Error duplicate_field(std::string_view key);
// "unknown variant `found`, expected " + `a` | `a` or `b` | one of `a`, `b`, `c`
// ("there are no variants" for an empty list).
Error unknown_variant(std::string_view found, std::span<const std::string_view> accepted);
// "data did not match any variant of untagged enum " + type_name.
Error no_untagged_match(std::string_view type_name);

// "1 element in sequence" / "N elements in sequence": the too-many expectation of a record
// read from a set-aside value.
std::string elements_in_sequence(std::size_t count);

}  // namespace platform::json
