#pragma once
// SHA-256 and SHA-512 over libsodium.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <sodium.h>

namespace platform::codec {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
Sha512Digest sha512(std::span<const std::uint8_t> bytes);

// Incremental SHA-256: any split of the input gives the same digest.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far; the state starts over afterwards.
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace platform::codec
