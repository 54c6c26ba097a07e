/*
 * Builds the text of JSON read errors. `describe` names the kind of a found value and shows its
 * content, using `float_text` for doubles. The `invalid_*` helpers pair that description with an
 * expected phrase, while the other helpers format messages about field, variant and length
 * problems.
 */
#include "platform/json/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/utf8.hpp"

namespace platform::json {

// Takes the shortest round-trip digits from `to_chars` in scientific form and lays them out by
// magnitude. For 1234.5, "1.2345e+03" gives digits "12345" and exp10 3, so kk is 4 and k is -1,
// and the second branch yields "1234.5".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  // Zero is handled before `to_chars`, keeping the sign written above, so -0.0 prints as "-0.0".
  if (v == 0) return out + "0.0";
  // Shortest round-trip digits, then laid out by magnitude.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // kk is the number of digits before the decimal point; for 0.001 ("1e-03") it is -2.
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // Integral values up to 16 digits are padded with zeros. For example, 100.0 gives digits "1"
  // with kk 3 and k 2, printing "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
    // A discarded value is reported the same way as null.
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", found.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", found.get<std::int64_t>());
    case Value::value_t::number_float: return "floating point `" + float_text(found.get<double>()) + "`";
    case Value::value_t::string: return "string " + debug_text_cut(found.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
  }
  return "null";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected);
}

Error invalid_type_text(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(const Value& found, std::string_view expected) {
  return invalid_value_text(describe(found), expected);
}

Error invalid_value_text(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t count, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", count, expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }

// The wording depends on how many names are accepted. With none it reads "there are no variants",
// with two "expected `a` or `b`", and with three or more "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view found, std::span<const std::string_view> accepted) {
  std::string out = fmt::format("unknown variant `{}`{}, ", quoted_part(found), cut_note(found.size()));
  switch (accepted.size()) {
    case 0: out += "there are no variants"; return Error(std::move(out));
    case 1: out += fmt::format("expected `{}`", accepted[0]); return Error(std::move(out));
    case 2: out += fmt::format("expected `{}` or `{}`", accepted[0], accepted[1]); return Error(std::move(out));
    default: break;
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", accepted[i]);
  }
  return Error(std::move(out));
}

Error no_untagged_match(std::string_view type_name) {
  return Error(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// Only exactly 1 is singular; 0 gives "0 elements in sequence".
std::string elements_in_sequence(std::size_t count) {
  if (count == 1) return "1 element in sequence";
  return fmt::format("{} elements in sequence", count);
}

}  // namespace platform::json
