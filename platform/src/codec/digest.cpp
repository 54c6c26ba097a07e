/*
 * SHA-256 and SHA-512 through libsodium, either in one shot over bytes or text, or incrementally
 * for SHA-256. Text is hashed as its raw bytes.
 */
#include "platform/codec/digest.hpp"

#include "platform/codec/sodium.hpp"

namespace platform::codec {
namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Sha512Digest out{};
  crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256::Sha256() {
  // Libsodium is made ready before the hash state is first touched.
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) { update(as_bytes(text)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  // Starting fresh after the final step lets the same object begin a new digest without being
  // rebuilt.
  crypto_hash_sha256_init(&state_);
  return out;
}

}  // namespace platform::codec
