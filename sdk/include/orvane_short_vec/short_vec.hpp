#pragma once
// Compact-u16: the length prefix of every list in the wire form. Seven bits per byte, lowest
// group first, bit 7 set while another byte follows; 0..65535 only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orvane_short_vec {

inline constexpr std::size_t kMaxLength = 65535;
inline constexpr std::string_view kLengthTooLarge = "length larger than u16";

// Bytes that `len` takes as a prefix: 1, 2 or 3.
constexpr std::size_t encoded_len(std::uint16_t len) { return len < 0x80 ? 1 : len < 0x4000 ? 2 : 3; }

// As encoded_len, for a list length that may not fit: "length larger than u16" above 65535.
platform::Result<std::size_t> prefix_size(std::size_t len);

void write_len(std::vector<std::uint8_t>& out, std::uint16_t len);

// The prefix and the bytes: the wire form of a byte list.
platform::Status serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

}  // namespace orvane_short_vec
