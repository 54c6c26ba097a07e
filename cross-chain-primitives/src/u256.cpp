#include "orvane_cross_chain_primitives/types/u256.hpp"

#include <algorithm>
#include <limits>

#include "platform/debug.hpp"

namespace orvane_cross_chain_primitives::types::u256 {
namespace {

using Storage = U256::Storage;

// Decimal digits of a value, most significant first; no big-number string conversion from Boost.
template <typename N>
std::string to_decimal(N value) {
  if (value == 0) return "0";
  std::string out;
  // Nineteen digits at a time keep the number of big divisions small.
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  while (value != 0) {
    auto chunk = static_cast<std::uint64_t>(value % kChunk);
    value /= kChunk;
    for (int i = 0; i < 19; ++i) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
      if (value == 0 && chunk == 0) break;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::string debug_form(FromDecStrErr e) {
  return e == FromDecStrErr::InvalidCharacter ? "InvalidCharacter" : "InvalidLength";
}

std::string to_string(FromDecStrErr e) {
  return e == FromDecStrErr::InvalidCharacter ? "a character is not in the range 0-9"
                                              : "the number is too large for the type";
}

U256 U256::from_halves(const Half& low, const Half& high) {
  Storage v = high;
  v <<= 128;
  v |= low;
  return U256(v);
}

tl::expected<U256, FromDecStrErr> U256::from_dec_str(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(FromDecStrErr::InvalidCharacter);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tl::unexpected(FromDecStrErr::InvalidCharacter);
  }
  // Leading zeros carry no value; past 78 significant digits no value fits.
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return U256();
  text.remove_prefix(first);
  if (text.size() > 78) return tl::unexpected(FromDecStrErr::InvalidLength);

  // Accumulate in 512 bits so that the last step cannot wrap, then check the bound.
  boost::multiprecision::uint512_t acc = 0;
  for (char c : text) acc = acc * 10 + static_cast<unsigned>(c - '0');
  if (acc > boost::multiprecision::uint512_t(std::numeric_limits<Storage>::max())) {
    return tl::unexpected(FromDecStrErr::InvalidLength);
  }
  return U256(static_cast<Storage>(acc));
}

U256::Half U256::low() const { return static_cast<Half>(value_ & Storage(std::numeric_limits<Half>::max())); }

U256::Half U256::high() const { return static_cast<Half>(value_ >> 128); }

std::string U256::to_string() const { return to_decimal(value_); }

std::string debug_form(const U256& v) { return "U256([" + to_decimal(v.low()) + ", " + to_decimal(v.high()) + "])"; }

}  // namespace orvane_cross_chain_primitives::types::u256
