#pragma once
// Incremental SHA-256 yielding a Hash.
#include <cstdint>
#include <span>
#include <string_view>

#include "orvane_hash/hash.hpp"
#include "platform/codec/digest.hpp"

namespace orvane_sha256_hasher {

class Hasher {
 public:
  Hasher() = default;
  // Appends bytes to the digest input; any split of the input gives the same digest.
  void hash(std::span<const std::uint8_t> bytes) { state_.update(bytes); }
  void hash(std::string_view text) { state_.update(text); }
  // The digest of everything appended; the hasher starts over afterwards.
  orvane_hash::Hash result() { return orvane_hash::Hash(state_.finish()); }

 private:
  platform::codec::Sha256 state_;
};

// SHA-256 of the concatenation of `parts`.
orvane_hash::Hash hashv(std::span<const std::span<const std::uint8_t>> parts);

}  // namespace orvane_sha256_hasher
