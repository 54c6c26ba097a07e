#pragma once
// The 32-byte hash (a blockhash or a digest) and its base58 text form.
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

namespace orvane_hash {

inline constexpr std::size_t HASH_BYTES = 32;
inline constexpr std::size_t MAX_BASE58_LEN = 44;

enum class ParseHashError { WrongSize, Invalid };

// The case name: "WrongSize" or "Invalid".
std::string debug_form(ParseHashError e);
// "string decoded to wrong size for hash" or "failed to decode string to hash".
std::string to_string(ParseHashError e);

class Hash {
 public:
  using Bytes = std::array<std::uint8_t, HASH_BYTES>;

  // 32 zero bytes.
  constexpr Hash() = default;
  constexpr explicit Hash(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Hash new_from_array(const Bytes& bytes) { return Hash(bytes); }
  static std::optional<Hash> try_from_slice(std::span<const std::uint8_t> bytes);
  // Strict base58 text of exactly 32 bytes.
  static tl::expected<Hash, ParseHashError> from_str(std::string_view text);

  const Bytes& to_bytes() const noexcept { return bytes_; }
  std::span<const std::uint8_t, HASH_BYTES> as_span() const noexcept { return bytes_; }
  std::string to_string() const;

  friend constexpr bool operator==(const Hash&, const Hash&) = default;
  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;

 private:
  Bytes bytes_{};
};

// The bare base58 text.
std::string debug_form(const Hash& hash);
std::ostream& operator<<(std::ostream& os, const Hash& hash);

}  // namespace orvane_hash

template <>
struct std::hash<orvane_hash::Hash> {
  std::size_t operator()(const orvane_hash::Hash& h) const noexcept;
};

template <>
struct fmt::formatter<orvane_hash::Hash> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvane_hash::Hash& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
