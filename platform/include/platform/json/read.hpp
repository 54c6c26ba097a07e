#pragma once
// Reading typed values from a parsed JSON `Value` by the chain's JSON reading rules.
//
// The entry point is `read<T>(value, ctx)` -> Result<T>. Built in:
//   bool                 JSON true/false, else "invalid type: ..., expected a boolean"
//   std::string          a JSON string, stored unchanged, else "... expected a string"
//   integers             strict per width: only a JSON integer within range. A negative value
//                        for an unsigned type or an integer out of range fails with
//                        "invalid value: integer `N`, expected u8"; a fraction, an exponent
//                        form ("1.0", "1e2"), an integer beyond 64 bits (parsed as floating
//                        point) and any other JSON type fail with "invalid type: ..., expected
//                        u8". The width name is "u8", "u16", "u32", "u64", "i8" ... "i64".
//   float, double        any JSON number (integers converted), else "... expected f64" ("f32")
//   Value                any JSON value, null included, copied as it is
//   std::optional<T>     null -> none, anything else read as T
//   std::vector<T>       a JSON array, elements read in order, the first failure fails the
//                        list; else "invalid type: ..., expected a sequence"
//
// Other types plug in by declaring, in their own namespace (found by argument-dependent lookup):
//   platform::Result<T> read_json(platform::json::Tag<T>, const platform::json::Value& v,
//                                 const platform::json::Context& ctx);
// and then work everywhere: as record fields, list elements, optional values, union cases.
// Always pass `ctx` on to the nested reads.
//
// Records (object or array form) are read with RecordReader (record.hpp).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/value.hpp"
#include "platform/numbers.hpp"

namespace platform::json {

// Where a value is being read from. Inside a value that was first set aside whole (the members
// of a flattened record and every case of an untagged union) two rules change: a record array
// with too many elements expects "N elements in sequence" instead of "fewer elements in array",
// and an empty object serves as the value of a unit case. Everything nested inherits it.
struct Context {
  bool set_aside = false;

  static constexpr Context direct() { return Context{}; }
  static constexpr Context aside() { return Context{true}; }
};

// Selects the reader overload for T.
template <typename T>
struct Tag {};

template <typename T>
Result<T> read(const Value& v, const Context& ctx = {});

// ---- built-in readers (use read<T>; these are the overloads it finds) ----

Result<bool> read_json(Tag<bool>, const Value& v, const Context& ctx);
Result<std::string> read_json(Tag<std::string>, const Value& v, const Context& ctx);
Result<Value> read_json(Tag<Value>, const Value& v, const Context& ctx);

namespace detail {
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view width);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view width);
Result<double> read_double(const Value& v, std::string_view width);
}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> read_json(Tag<T>, const Value& v, const Context&) {
  if constexpr (std::is_unsigned_v<T>) {
    auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), width_name<T>());
    if (!r) return fail(std::move(r.error()));
    return static_cast<T>(*r);
  } else {
    auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), width_name<T>());
    if (!r) return fail(std::move(r.error()));
    return static_cast<T>(*r);
  }
}

template <std::floating_point T>
Result<T> read_json(Tag<T>, const Value& v, const Context&) {
  auto r = detail::read_double(v, sizeof(T) == 4 ? "f32" : "f64");
  if (!r) return fail(std::move(r.error()));
  return static_cast<T>(*r);
}

template <typename T>
Result<std::optional<T>> read_json(Tag<std::optional<T>>, const Value& v, const Context& ctx) {
  if (v.is_null()) return std::optional<T>();
  auto r = read<T>(v, ctx);
  if (!r) return fail(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <typename T>
Result<std::vector<T>> read_json(Tag<std::vector<T>>, const Value& v, const Context& ctx) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto r = read<T>(element, ctx);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <typename T>
Result<T> read(const Value& v, const Context& ctx) {
  return read_json(Tag<T>{}, v, ctx);
}

// A reader as a callable: `reader<T>(v, ctx)`; handy where a reader function is expected
// (RecordReader's custom-reader overloads, read_untagged cases).
template <typename T>
inline constexpr auto reader = [](const Value& v, const Context& ctx) -> Result<T> { return read<T>(v, ctx); };

// ---- externally tagged enumerations ----
//
// A case is written as a JSON string holding its name (a case without data), or as an object
// with the name as its one key and the case's content as the value. Read the name with
// read_variant, then the content with the helper for the case's kind:
//
//   constexpr std::string_view names[] = {"Ok", "Err"};
//   auto var = read_variant(v, names);
//   if (!var) return fail(var.error());
//   if (var->index == 0) {
//     if (auto s = read_newtype_unit_content(*var, ctx); !s) return fail(s.error());
//     return StatusResult::success();  // whatever the caller builds
//   }
//   auto err = read_newtype_content<TransactionError>(*var, ctx);
//   ...

// An enumeration value taken apart: which case, and its content. It points into the value read,
// which must outlive it.
struct Variant {
  std::size_t index = 0;           // position of the name in the list given
  std::string_view name;           // the name as found (points into the value)
  const Value* content = nullptr;  // the object's value (points into it); nullptr for a bare string
};

// Takes apart a string or a one-key object. Errors, in this order of checking:
//   neither string nor object: "invalid type: ..., expected string or map"
//   object with zero or several keys: "invalid value: map, expected map with a single key"
//   name not in `names`: unknown variant listing every name in order.
Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names);

// Content of a case without data: a bare string, null, or (set aside only) {}.
// Otherwise "invalid type: ..., expected unit".
Status read_unit_content(const Variant& variant, const Context& ctx);

// Content of a case holding one value: read as T. A bare string fails with
// "invalid type: unit variant, expected newtype variant".
template <typename T>
Result<T> read_newtype_content(const Variant& variant, const Context& ctx) {
  if (variant.content == nullptr) {
    return fail(invalid_type_text("unit variant", "newtype variant"));
  }
  return read<T>(*variant.content, ctx);
}

// Content of a case holding a unit value, such as `Ok` of a status result: a bare string fails
// as for read_newtype_content; the content must be null (or {} when set aside), else
// "invalid type: ..., expected unit".
Status read_newtype_unit_content(const Variant& variant, const Context& ctx);

// Content of a tuple case: must be an array (then read it with RecordReader in
// Forms::array_only with the case's "tuple variant X::Y" / "... with N elements" texts).
// A bare string fails with "invalid type: unit variant, expected tuple variant", another JSON
// type with "invalid type: ..., expected tuple variant".
Result<const Value*> tuple_variant_content(const Variant& variant);

// Content of a struct case: must be an object or an array (then read it with RecordReader).
// A bare string fails with "invalid type: unit variant, expected struct variant", another JSON
// type with "invalid type: ..., expected struct variant".
Result<const Value*> struct_variant_content(const Variant& variant);

// A unit enumeration: read_variant + read_unit_content; yields the index of the name.
Result<std::size_t> read_unit_variant(const Value& v, const Context& ctx, std::span<const std::string_view> names);

// The same for an enum whose values are 0, 1, ... in the order of `names`.
template <typename E>
requires std::is_enum_v<E> Result<E> read_unit_enum(const Value& v, const Context& ctx,
                                                    std::span<const std::string_view> names) {
  auto r = read_unit_variant(v, ctx, names);
  if (!r) return fail(std::move(r.error()));
  return static_cast<E>(*r);
}

// ---- untagged unions ----
//
// Tries each case in order against the same value, each with the set-aside context; the first
// that reads wins and the errors of the others are dropped. A case is a callable
// `(const Value&, const Context&) -> Result<U>` with T constructible from U, e.g. `reader<U>`
// or a lambda wrapping the result into T. When none reads:
// "data did not match any variant of untagged enum " + type_name.
//
//   return read_untagged<UiInstruction>(v, "UiInstruction",
//       [](const Value& v, const Context& c) -> Result<UiInstruction> { ... compiled ... },
//       [](const Value& v, const Context& c) -> Result<UiInstruction> { ... parsed ... });
template <typename T, typename... Cases>
Result<T> read_untagged(const Value& v, std::string_view type_name, Cases&&... cases) {
  constexpr Context aside = Context::aside();
  std::optional<T> out;
  auto attempt = [&](auto& c) {
    auto r = c(v, aside);
    if (!r) return false;
    out.emplace(std::move(*r));
    return true;
  };
  (attempt(cases) || ...);
  if (out) return std::move(*out);
  return fail(no_untagged_match(type_name));
}

}  // namespace platform::json
