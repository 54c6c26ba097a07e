/*
 * Converts a fixed-size hash to and from raw bytes and base58 text, gives it debug, stream and
 * std::hash forms, and hashes several byte slices with the SHA-256 hasher. Parsing rejects
 * over-long text before decoding into a fixed buffer, then checks the decoded length.
 */
#include "orvane_hash/hash.hpp"

#include <algorithm>
#include <ostream>

#include "orvane_sha256_hasher/hasher.hpp"
#include "platform/codec/base58.hpp"

namespace orvane_hash {

std::string debug_form(ParseHashError e) { return e == ParseHashError::WrongSize ? "WrongSize" : "Invalid"; }

std::string to_string(ParseHashError e) {
  return e == ParseHashError::WrongSize ? "string decoded to wrong size for hash" : "failed to decode string to hash";
}

// Only a slice of exactly HASH_BYTES is accepted; other lengths give nullopt rather than being
// padded or cut.
std::optional<Hash> Hash::try_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != HASH_BYTES) return std::nullopt;
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Hash(b);
}

tl::expected<Hash, ParseHashError> Hash::from_str(std::string_view text) {
  // Over-long text and a decoded length other than HASH_BYTES both give WrongSize; undecodable
  // text gives Invalid.
  if (text.size() > MAX_BASE58_LEN) return tl::unexpected(ParseHashError::WrongSize);
  Bytes b{};
  const auto len = platform::codec::base58_decode_into(text, b);
  if (!len) return tl::unexpected(ParseHashError::Invalid);
  if (*len != HASH_BYTES) return tl::unexpected(ParseHashError::WrongSize);
  return Hash(b);
}

std::string Hash::to_string() const {
  std::array<char, MAX_BASE58_LEN> buf{};
  const auto len = platform::codec::base58_encode_into(bytes_, buf);
  return std::string(buf.data(), len);
}

std::string debug_form(const Hash& hash) { return hash.to_string(); }

std::ostream& operator<<(std::ostream& os, const Hash& hash) { return os << hash.to_string(); }

}  // namespace orvane_hash

namespace orvane_sha256_hasher {

// Feeds the parts to one hasher in their given order; an empty list feeds nothing before result().
orvane_hash::Hash hashv(std::span<const std::span<const std::uint8_t>> parts) {
  Hasher h;
  for (const auto& part : parts) h.hash(part);
  return h.result();
}

}  // namespace orvane_sha256_hasher

// Hashes the raw bytes, not the base58 text, so no encoding is done per lookup.
std::size_t std::hash<orvane_hash::Hash>::operator()(const orvane_hash::Hash& h) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(h.to_bytes().data()), h.to_bytes().size()));
}
