/*
 * Writes compact length prefixes: seven bits per byte, lowest group first, with the high bit set
 * on every byte but the last.
 */
#include "orvane_short_vec/short_vec.hpp"

namespace orvane_short_vec {

platform::Result<std::size_t> prefix_size(std::size_t len) {
  // Lengths over kMaxLength fail instead of being cut by the uint16 cast.
  if (len > kMaxLength) return platform::fail(std::string(kLengthTooLarge));
  return encoded_len(static_cast<std::uint16_t>(len));
}

void write_len(std::vector<std::uint8_t>& out, std::uint16_t len) {
  unsigned rest = len;
  // 300 becomes 0xAC (low seven bits 0x2C plus the continuation bit), then 0x02.
  while (rest >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((rest & 0x7F) | 0x80));
    rest >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
}

platform::Status serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  // The prefix is checked before anything is appended, so too long an input leaves out unchanged.
  auto size = prefix_size(bytes.size());
  if (!size) return platform::fail(size.error());
  out.reserve(out.size() + *size + bytes.size());
  write_len(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return platform::ok();
}

}  // namespace orvane_short_vec
