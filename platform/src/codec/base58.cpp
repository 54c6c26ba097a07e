/*
 * Base58 encoding and decoding into caller buffers, with allocating wrappers, plus text and debug
 * renderings of decode errors. Both directions change base digit by digit on a little-endian array
 * and reverse it at the end. Leading zero bytes map one-to-one to leading '1' characters. A
 * 128-entry table built at compile time maps ASCII to digit values.
 */
#include "platform/codec/base58.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace platform::codec {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Every entry starts as kInvalid, so any ASCII character outside the alphabet is rejected when
// decoding.
constexpr std::array<std::uint8_t, 128> make_decode_table() {
  std::array<std::uint8_t, 128> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecodeTable = make_decode_table();

// A character as it appears between single quotes in its debug form.
std::string char_debug(char c) {
  switch (c) {
    case '\'': return "\\'";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\0': return "\\0";
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return fmt::format("\\u{{{:x}}}", u);
  return std::string(1, c);
}

}  // namespace

std::string Base58Error::to_string() const {
  switch (kind_) {
    case Kind::BufferTooSmall: return "buffer provided to decode base58 encoded string into was too small";
    case Kind::InvalidCharacter:
      return fmt::format("provided string contained invalid character '{}' at byte {}", char_debug(character_), index_);
    case Kind::NonAsciiCharacter:
      return fmt::format("provided string contained non-ascii character starting at byte {}", index_);
  }
  return {};
}

std::string debug_form(const Base58Error& e) {
  switch (e.kind()) {
    case Base58Error::Kind::BufferTooSmall: return "BufferTooSmall";
    case Base58Error::Kind::InvalidCharacter:
      return fmt::format("InvalidCharacter {{ character: '{}', index: {} }}", char_debug(e.character()), e.index());
    case Base58Error::Kind::NonAsciiCharacter: return fmt::format("NonAsciiCharacter {{ index: {} }}", e.index());
  }
  return {};
}

std::size_t base58_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  // out must hold the whole result, and base58_encode sizes it with base58_max_encoded_len.
  // Leading zero bytes become '1's and take no part in the arithmetic.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first, built in place after the leading '1's.
  auto* digits = reinterpret_cast<unsigned char*>(out.data()) + zeros;
  std::size_t len = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // Multiplies the number so far by 256 and adds the byte: each digit times 256 plus the carry
    // splits into a new digit (mod 58) and a carry. Example: bytes {1, 0} give 1, then 256 = 4*58
    // + 24, so the digits are {24, 4}.
    std::uint32_t carry = bytes[i];
    for (std::size_t j = 0; j < len; ++j) {
      carry += static_cast<std::uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[len++] = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
  }
  // Digits were built least significant first; reversing puts them in display order before they
  // are mapped to alphabet characters.
  std::reverse(digits, digits + len);
  for (std::size_t j = 0; j < len; ++j) digits[j] = static_cast<unsigned char>(kBase58Alphabet[digits[j]]);
  std::fill_n(out.data(), zeros, '1');
  return zeros + len;
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base58_max_encoded_len(bytes.size()), '\0');
  text.resize(base58_encode_into(bytes, std::span<char>(text.data(), text.size())));
  return text;
}

tl::expected<std::size_t, Base58Error> base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // The value, least significant byte first, grows in `out` and is refused as soon as it would
  // pass out.size() bytes: the work never exceeds text length times the caller's limit.
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above lie outside the 128-entry table, so they are rejected before the
    // lookup.
    if (c >= 0x80) return tl::unexpected(Base58Error::non_ascii_character(i));
    const std::uint8_t digit = kDecodeTable[c];
    if (digit == kInvalid) return tl::unexpected(Base58Error::invalid_character(text[i], i));
    std::uint32_t carry = digit;
    for (std::size_t j = 0; j < len; ++j) {
      // Multiplies the value by 58 and adds the digit, one byte at a time with carry.
      carry += static_cast<std::uint32_t>(out[j]) * 58;
      out[j] = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      if (len == out.size()) return tl::unexpected(Base58Error::buffer_too_small());
      out[len++] = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
  }
  // Each leading '1' stands for one leading zero byte, appended after the value so that the final
  // reverse puts it first; these bytes also count against out.size().
  for (std::size_t i = 0; i < text.size() && text[i] == '1'; ++i) {
    if (len == out.size()) return tl::unexpected(Base58Error::buffer_too_small());
    out[len++] = 0;
  }
  std::reverse(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
  return len;
}

tl::expected<std::vector<std::uint8_t>, Base58Error> base58_decode(std::string_view text, std::size_t max_bytes) {
  // No text of n characters decodes to more than n bytes.
  std::vector<std::uint8_t> out(std::min(max_bytes, text.size()));
  // A value longer than max_bytes fails with BufferTooSmall instead of the vector growing.
  auto len = base58_decode_into(text, out);
  if (!len) return tl::unexpected(len.error());
  out.resize(*len);
  return out;
}

}  // namespace platform::codec
