#pragma once
// Standard base64 (RFC 4648 alphabet with '+' and '/'), always padded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::codec {

// Why a base64 text did not decode.
class Base64Error {
 public:
  enum class Kind {
    InvalidByte,     // a byte outside the alphabet (or misplaced padding) at `offset`
    InvalidLength,   // the text is not a whole number of padded 4-character groups
    InvalidPadding,  // padding or trailing bits that a canonical encoder would not write
  };

  Base64Error(Kind kind, std::size_t offset) : kind_(kind), offset_(offset) {}
  Kind kind() const noexcept { return kind_; }
  std::size_t offset() const noexcept { return offset_; }
  std::string to_string() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;

 private:
  Kind kind_;
  std::size_t offset_;
};

std::string debug_form(const Base64Error& e);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: padding required, no blanks or line breaks, no non-zero trailing bits.
tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace platform::codec
