#pragma once
// The 32-byte public key / account address and its base58 text form.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace orvane_pubkey {

inline constexpr std::size_t PUBKEY_BYTES = 32;
// The longest base58 text of 32 bytes.
inline constexpr std::size_t MAX_BASE58_LEN = 44;

enum class ParsePubkeyError { WrongSize, Invalid };

// The case name: "WrongSize" or "Invalid".
std::string debug_form(ParsePubkeyError e);
// "String is the wrong size" or "Invalid Base58 string".
std::string to_string(ParsePubkeyError e);

class Pubkey {
 public:
  using Bytes = std::array<std::uint8_t, PUBKEY_BYTES>;

  // The all-zero key.
  constexpr Pubkey() = default;
  constexpr explicit Pubkey(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Pubkey new_from_array(const Bytes& bytes) { return Pubkey(bytes); }
  // Exactly 32 bytes, or nothing.
  static std::optional<Pubkey> try_from_slice(std::span<const std::uint8_t> bytes);
  // Strict base58 text of exactly 32 bytes.
  static tl::expected<Pubkey, ParsePubkeyError> from_str(std::string_view text);
  // A fresh placeholder key: a process-wide counter (from 1) big-endian in bytes 0..7.
  static Pubkey new_unique();

  const Bytes& to_bytes() const noexcept { return bytes_; }
  std::span<const std::uint8_t, PUBKEY_BYTES> as_span() const noexcept { return bytes_; }
  // Base58 text, at most 44 characters.
  std::string to_string() const;

  friend constexpr bool operator==(const Pubkey&, const Pubkey&) = default;
  friend constexpr auto operator<=>(const Pubkey&, const Pubkey&) = default;

 private:
  Bytes bytes_{};
};

// Appends the base58 text of the key to `sink`.
void write_as_base58(std::string& sink, const Pubkey& key);
// The bare base58 text (no type name, no quotes).
std::string debug_form(const Pubkey& key);
std::ostream& operator<<(std::ostream& os, const Pubkey& key);

}  // namespace orvane_pubkey

template <>
struct std::hash<orvane_pubkey::Pubkey> {
  std::size_t operator()(const orvane_pubkey::Pubkey& key) const noexcept;
};

template <>
struct fmt::formatter<orvane_pubkey::Pubkey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvane_pubkey::Pubkey& key, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(key.to_string(), ctx);
  }
};
