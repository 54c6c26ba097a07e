/*
 * Reads JSON values into typed results. Scalars are checked by their exact JSON type, and integers
 * are range-checked against caller-given bounds. Enum variants are accepted either as a bare name
 * string or as a map with a single key; `read_variant` resolves the name to its index. The content
 * helpers then check that the content fits the shape the variant needs, and `read_unit_variant`
 * chains both steps.
 */
#include "platform/json/read.hpp"

namespace platform::json {

Result<bool> read_json(Tag<bool>, const Value& v, const Context&) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> read_json(Tag<std::string>, const Value& v, const Context&) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

// Hands back a copy of the whole value unchanged, so it never fails.
Result<Value> read_json(Tag<Value>, const Value& v, const Context&) { return v; }

namespace detail {

// The exact types are switched on, so get<> here never converts between number kinds.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view width) {
  // A negative integer or one above `max` is an invalid value, while a float or any non-number is
  // an invalid type. With `max` 255, the value 300 fails as "invalid value: integer `300`,
  // expected " followed by `width`.
  switch (v.type()) {
    case Value::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      if (n > max) return fail(invalid_value(v, width));
      return n;
    }
    case Value::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(v, width));
      return static_cast<std::uint64_t>(n);
    }
    default: return fail(invalid_type(v, width));
  }
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view width) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      // The unsigned value is compared with `max` before the cast to a signed type.
      if (n > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, width));
      return static_cast<std::int64_t>(n);
    }
    case Value::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < min || n > max) return fail(invalid_value(v, width));
      return n;
    }
    default: return fail(invalid_type(v, width));
  }
}

Result<double> read_double(const Value& v, std::string_view width) {
  switch (v.type()) {
    // Integers convert to double directly, so magnitudes above 2^53 may be rounded rather than
    // rejected.
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_float: return v.get<double>();
    default: return fail(invalid_type(v, width));
  }
}

}  // namespace detail

// The string form leaves `content` null. In the map form, `content` points into `v`, so the result
// must not outlive `v`. The index is the position of the first name that matches exactly.
Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names) {
  Variant out;
  if (v.is_string()) {
    out.name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // For example, {"A":1,"B":2} fails as "invalid value: map, expected map with a single key".
    if (v.size() != 1) return fail(invalid_value_text("map", "map with a single key"));
    const auto it = v.begin();
    out.name = it.key();
    out.content = &it.value();
  } else {
    return fail(invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == out.name) {
      out.index = i;
      return out;
    }
  }
  return fail(unknown_variant(out.name, names));
}

Status read_unit_content(const Variant& variant, const Context& ctx) {
  const Value* c = variant.content;
  if (c == nullptr || c->is_null()) return ok();
  // Only when `set_aside` is set does an empty object also count as unit content.
  if (ctx.set_aside && c->is_object() && c->empty()) return ok();
  return fail(invalid_type(*c, "unit"));
}

Status read_newtype_unit_content(const Variant& variant, const Context& ctx) {
  // The bare-string form has no content to read, so it is rejected here before the unit check
  // runs.
  if (variant.content == nullptr) {
    return fail(invalid_type_text("unit variant", "newtype variant"));
  }
  return read_unit_content(variant, ctx);
}

Result<const Value*> tuple_variant_content(const Variant& variant) {
  if (variant.content == nullptr) return fail(invalid_type_text("unit variant", "tuple variant"));
  if (!variant.content->is_array()) return fail(invalid_type(*variant.content, "tuple variant"));
  return variant.content;
}

Result<const Value*> struct_variant_content(const Variant& variant) {
  if (variant.content == nullptr) return fail(invalid_type_text("unit variant", "struct variant"));
  // A struct variant accepts either an array or an object as its content.
  if (!variant.content->is_array() && !variant.content->is_object()) {
    return fail(invalid_type(*variant.content, "struct variant"));
  }
  return variant.content;
}

// Resolves the name first, then requires unit content, and returns the variant's index in `names`.
Result<std::size_t> read_unit_variant(const Value& v, const Context& ctx, std::span<const std::string_view> names) {
  auto variant = read_variant(v, names);
  if (!variant) return fail(std::move(variant.error()));
  if (auto s = read_unit_content(*variant, ctx); !s) return fail(std::move(s.error()));
  return variant->index;
}

}  // namespace platform::json
