#pragma once
// JSON values: parsing outside text into a value tree, and writing values back as text.
//
// Every reader of chain JSON works on a parsed `Value`, never on text, so reading errors carry
// no position. `Value` keeps object keys in their order of arrival; never use plain
// `nlohmann::json` (it sorts keys).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace platform::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that `parse` accepts: 256 nested arrays parse,
// 257 fail. Very deep values crash on copy, and no answer of a node comes near this.
inline constexpr int max_depth = 256;

// The memory a parse may hold, values and parser tables together: at most
// `parsed_size_factor` bytes per byte of text plus `parsed_size_floor`. A flat array of numbers
// takes 8 bytes per byte of text, small records 11 to 16, texts little more than their length;
// denser shapes (empty or deeply nested containers, arrays of one-letter texts) are refused by
// a scan before anything is built.
inline constexpr std::size_t parsed_size_factor = 16;
inline constexpr std::size_t parsed_size_floor = std::size_t{1} << 20;

// The most memory `parse` lets an `n`-byte text take.
std::size_t parsed_size_limit(std::size_t text_bytes);

// The memory the parse of `text` will hold at most (by the same accounting, within malloc's
// rounding), found by a scan that allocates nothing: what a budget reserves before `parse`.
// It holds for every text, those that fail to parse included (cut short, unbalanced, too deep).
std::size_t parsed_size(std::string_view text);

// What that scan finds: `parsed_size(text)`, and the member count of each container in order of
// opening while there are at most `kCounts` of them, which spares the parse a scan of its own.
// Held inline, so the scan still allocates nothing.
struct Scanned {
  static constexpr std::size_t kCounts = 128;
  std::size_t bytes = 0;
  std::size_t containers = 0;
  std::array<std::uint32_t, kCounts> counts{};
};
Scanned scan(std::string_view text);

// Parses one JSON document (whitespace around it allowed, nothing else after it).
// - A key repeated within one object keeps its first position and takes its last value.
// - Integers become unsigned (0 and up) or signed (negative) 64-bit values; an integer out of
//   the 64-bit ranges, "-0" and every number with a fraction or exponent become floating point,
//   as the readers expect (see read.hpp).
// - Fails, never throws, on a raw NUL byte anywhere ("invalid JSON: a raw NUL byte at offset
//   N"), on a syntax error or invalid UTF-8 (the text of the JSON library,
//   without its exception tag), on nesting beyond `max_depth` ("JSON nesting exceeds 256
//   levels"), on a number too large for a double ("number overflow parsing '1e400'"), and
//   on a text whose value would take more than `parsed_size_limit(text.size())` bytes ("JSON
//   value too large: ...", found by a scan before anything is built).
// Time is linear in the text (objects with many members: n log n in their keys).
Result<Value> parse(std::string_view text);
// The same with the memory limit given.
Result<Value> parse(std::string_view text, std::size_t max_parsed_bytes);
// The same for a text already scanned: `scanned` is `scan(text)`.
Result<Value> parse(std::string_view text, std::size_t max_parsed_bytes, const Scanned& scanned);

// Frees `v`, leaving it null, without taking more memory than it holds (the library's
// destructor first moves a container's members into a vector as large again). For values from
// `parse`: nesting deeper than `max_depth` is left to the library's destructor.
void release(Value& v) noexcept;

// Compact JSON text of `v`; invalid UTF-8 inside texts is replaced by U+FFFD instead of throwing.
std::string dump(const Value& v);

// dump(v) quoted by the rule for outside values (platform/utf8.hpp, quote_cut): its first 1,024
// bytes, then "...(N bytes)" with N the whole text's length. Only that part is kept while the
// text is written, so a large value takes no copy of its size.
std::string dump_cut(const Value& v);

}  // namespace platform::json

namespace nlohmann {
// Debug form of a JSON value: its compact JSON text, so `platform::debug(value)` and
// `DebugRecord::field(name, value)` work on values held in records.
std::string debug_form(const ordered_json& v);
}  // namespace nlohmann
