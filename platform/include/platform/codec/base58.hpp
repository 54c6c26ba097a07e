#pragma once
// Base58 with the Bitcoin alphabet: the bytes as one big-endian number in base 58, each leading
// zero byte written as one leading '1'.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::codec {

inline constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Why a base58 text did not decode.
class Base58Error {
 public:
  enum class Kind {
    BufferTooSmall,     // the value needs more bytes than the caller allowed
    InvalidCharacter,   // an ASCII character outside the alphabet
    NonAsciiCharacter,  // a byte of 0x80 or above
  };

  static Base58Error buffer_too_small() { return Base58Error(Kind::BufferTooSmall, '\0', 0); }
  static Base58Error invalid_character(char c, std::size_t index) {
    return Base58Error(Kind::InvalidCharacter, c, index);
  }
  static Base58Error non_ascii_character(std::size_t index) {
    return Base58Error(Kind::NonAsciiCharacter, '\0', index);
  }

  Kind kind() const noexcept { return kind_; }
  char character() const noexcept { return character_; }  // InvalidCharacter only
  std::size_t index() const noexcept { return index_; }   // byte position, not BufferTooSmall

  // "provided string contained invalid character 'x' at byte 3" and the like.
  std::string to_string() const;

  friend bool operator==(const Base58Error&, const Base58Error&) = default;

 private:
  Base58Error(Kind kind, char c, std::size_t index) : kind_(kind), character_(c), index_(index) {}
  Kind kind_;
  char character_;
  std::size_t index_;
};

// "InvalidCharacter { character: 'x', index: 3 }", "NonAsciiCharacter { index: 3 }", "BufferTooSmall".
std::string debug_form(const Base58Error& e);

// The longest text that `byte_count` bytes can encode to.
constexpr std::size_t base58_max_encoded_len(std::size_t byte_count) {
  // log(256)/log(58) < 1.3658, so 137/100 rounded up always suffices.
  return (byte_count * 137 + 99) / 100;
}

std::string base58_encode(std::span<const std::uint8_t> bytes);

// Writes the text into `out`, which must hold base58_max_encoded_len(bytes.size()) characters;
// returns the length written.
std::size_t base58_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out);

// Decodes into `out`, failing with BufferTooSmall once the value needs more than out.size()
// bytes, so the work stays bounded by the caller's limit. Returns the decoded length; the bytes
// are out[0, length).
tl::expected<std::size_t, Base58Error> base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

// As base58_decode_into, into a fresh buffer of at most `max_bytes` bytes.
tl::expected<std::vector<std::uint8_t>, Base58Error> base58_decode(std::string_view text, std::size_t max_bytes);

}  // namespace platform::codec
