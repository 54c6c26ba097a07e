#pragma once
// Strict decimal parsing: an optional sign, then ASCII digits only, within the type's range.
// No blanks, no base prefixes, no wrapping.
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/utf8.hpp"

namespace platform {

// Unsigned: an optional "+", then one or more digits.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Signed: an optional "+" or "-", then one or more digits.
template <std::signed_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  using U = std::make_unsigned_t<T>;
  const U limit =
      negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1U : static_cast<U>(std::numeric_limits<T>::max());
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const U digit = static_cast<U>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = static_cast<U>(value * 10 + digit);
  }
  if (negative) return static_cast<T>(U(0) - value);
  return static_cast<T>(value);
}

// The width's name as the readers report it: "u8", "u16", "u32", "u64", "i8" ... "i64".
template <std::integral T>
constexpr std::string_view width_name() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
  if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
  if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
  return s ? "i64" : "u64";
}

}  // namespace platform
