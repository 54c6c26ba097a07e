/*
 * Converts a public key to and from raw bytes and base58 text, adds debug, stream and std::hash
 * forms, and can generate distinct keys from a counter. Parsing checks text length before decoding
 * into a fixed buffer, then checks the decoded length.
 */
#include "orvane_pubkey/pubkey.hpp"

#include <algorithm>
#include <atomic>
#include <ostream>

#include "platform/codec/base58.hpp"

namespace orvane_pubkey {

std::string debug_form(ParsePubkeyError e) { return e == ParsePubkeyError::WrongSize ? "WrongSize" : "Invalid"; }

std::string to_string(ParsePubkeyError e) {
  return e == ParsePubkeyError::WrongSize ? "String is the wrong size" : "Invalid Base58 string";
}

std::optional<Pubkey> Pubkey::try_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != PUBKEY_BYTES) return std::nullopt;
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Pubkey(b);
}

tl::expected<Pubkey, ParsePubkeyError> Pubkey::from_str(std::string_view text) {
  // Over-long text and a decoded length other than PUBKEY_BYTES give WrongSize; undecodable text
  // gives Invalid.
  if (text.size() > MAX_BASE58_LEN) return tl::unexpected(ParsePubkeyError::WrongSize);
  Bytes b{};
  const auto len = platform::codec::base58_decode_into(text, b);
  if (!len) return tl::unexpected(ParsePubkeyError::Invalid);
  if (*len != PUBKEY_BYTES) return tl::unexpected(ParsePubkeyError::WrongSize);
  return Pubkey(b);
}

// Takes the next value of a process-wide counter starting at 1 and writes it big-endian into the
// first eight bytes, the rest zero; the third call gives seven zero bytes, then 03, then zeros.
// Relaxed order is enough because only the fetched value must be unique.
Pubkey Pubkey::new_unique() {
  static std::atomic<std::uint64_t> counter{1};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  Bytes b{};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return Pubkey(b);
}

// Appends to the sink rather than replacing it; the MAX_BASE58_LEN buffer bounds the encoded
// length.
void write_as_base58(std::string& sink, const Pubkey& key) {
  std::array<char, MAX_BASE58_LEN> buf{};
  const auto len = platform::codec::base58_encode_into(key.to_bytes(), buf);
  sink.append(buf.data(), len);
}

std::string Pubkey::to_string() const {
  std::string out;
  write_as_base58(out, *this);
  return out;
}

std::string debug_form(const Pubkey& key) { return key.to_string(); }

std::ostream& operator<<(std::ostream& os, const Pubkey& key) { return os << key.to_string(); }

}  // namespace orvane_pubkey

// Hashes the raw key bytes rather than the base58 text.
std::size_t std::hash<orvane_pubkey::Pubkey>::operator()(const orvane_pubkey::Pubkey& key) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.to_bytes().data()), key.to_bytes().size()));
}
