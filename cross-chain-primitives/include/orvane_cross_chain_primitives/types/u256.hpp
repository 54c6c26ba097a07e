#pragma once
// The unsigned 256-bit amount.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>
#include <tl/expected.hpp>

namespace orvane_cross_chain_primitives::types::u256 {

// Why a decimal text does not read as a U256.
enum class FromDecStrErr {
  InvalidCharacter,  // empty, a lone "+", a sign other than a leading "+", or a non-digit
  InvalidLength,     // the value exceeds 2^256 - 1
};

// The case name.
std::string debug_form(FromDecStrErr e);
std::string to_string(FromDecStrErr e);

class U256 {
 public:
  using Storage = boost::multiprecision::uint256_t;
  using Half = boost::multiprecision::uint128_t;

  U256() = default;
  explicit U256(const Storage& value) : value_(value) {}
  explicit U256(std::uint64_t value) : value_(value) {}
  static U256 from_halves(const Half& low, const Half& high);

  // An optional "+", then one or more digits 0-9 and nothing else, at most 2^256 - 1.
  static tl::expected<U256, FromDecStrErr> from_dec_str(std::string_view text);

  const Storage& value() const noexcept { return value_; }
  Half low() const;
  Half high() const;

  // Plain decimal: no sign, grouping or leading zeros ("0" for zero).
  std::string to_string() const;

  friend bool operator==(const U256& a, const U256& b) { return a.value_ == b.value_; }
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    if (a.value_ < b.value_) return std::strong_ordering::less;
    if (a.value_ > b.value_) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }

 private:
  Storage value_{0};
};

// "U256([low, high])", both halves in decimal.
std::string debug_form(const U256& v);

}  // namespace orvane_cross_chain_primitives::types::u256
