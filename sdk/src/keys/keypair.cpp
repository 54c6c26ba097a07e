/*
 * Holds an Ed25519 secret key followed by its public key in one byte array, built from raw bytes,
 * base58 text, a seed or fresh randomness through libsodium. Secret bytes are zeroed with
 * sodium_memzero in the destructor and in the source of every move, and the decode buffer is wiped
 * on scope exit. Signing uses the stored combined key directly, and pubkey() reads its trailing
 * public half.
 */
#include "orvane_sdk/signer/keypair.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "platform/codec/base58.hpp"
#include "platform/codec/sodium.hpp"

namespace orvane_sdk::signer::keypair {
namespace {

// Wipes a buffer that held secret bytes when it goes out of scope.
template <typename Buffer>
struct WipeOnExit {
  // Refers to a buffer the caller owns, which must outlive this guard.
  Buffer& buffer;
  ~WipeOnExit() {
    if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
  }
};
template <typename Buffer>
WipeOnExit(Buffer&) -> WipeOnExit<Buffer>;

}  // namespace

platform::Result<Keypair> Keypair::from_bytes(std::span<const std::uint8_t> bytes) {
  platform::codec::ensure_sodium();
  // Shorter input fails here; longer input puts every byte after the secret part into the public
  // half, which the length check below then rejects.
  if (bytes.size() < KEYPAIR_BYTES) return platform::fail("candidate keypair byte array is too short");
  const auto secret = bytes.first(SECRET_KEY_BYTES);
  const auto given_public = bytes.subspan(SECRET_KEY_BYTES);
  if (given_public.size() != crypto_sign_PUBLICKEYBYTES) {
    return platform::failf("invalid ed25519 public key length: expected {} bytes, got {}", crypto_sign_PUBLICKEYBYTES,
                           given_public.size());
  }
  // The point check runs first, so a malformed public half gets its own message instead of the
  // mismatch message.
  if (crypto_core_ed25519_is_valid_point(given_public.data()) != 1) {
    return platform::fail("ed25519 public key is not a valid curve point");
  }

  Keypair pair;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
  // The secret part is used as a seed: libsodium writes its secret key, seed followed by public
  // key, into bytes_ and the derived public key into derived. On a mismatch pair is destroyed, so
  // its bytes are wiped.
  crypto_sign_seed_keypair(derived.data(), pair.bytes_.data(), secret.data());
  if (!std::equal(derived.begin(), derived.end(), given_public.begin())) {
    return platform::fail("keypair bytes do not specify same pubkey as derived from their secret key");
  }
  return pair;
}

platform::Result<Keypair> Keypair::from_base58_string(std::string_view text) {
  // Any length decodes; no text of n characters needs more than n bytes.
  std::vector<std::uint8_t> bytes(text.size());
  // The guard wipes the decoded bytes on every return, including decode failure and each
  // from_bytes error.
  WipeOnExit wipe{bytes};
  const auto len = platform::codec::base58_decode_into(text, bytes);
  if (!len) return platform::fail(len.error().to_string());
  // Only the decoded prefix is passed on; the unused tail of the vector stays zero.
  return from_bytes(std::span<const std::uint8_t>(bytes.data(), *len));
}

Keypair Keypair::from_seed(std::span<const std::uint8_t, SECRET_KEY_BYTES> seed) {
  platform::codec::ensure_sodium();
  Keypair pair;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_seed_keypair(pk.data(), pair.bytes_.data(), seed.data());
  return pair;
}

Keypair Keypair::generate() {
  platform::codec::ensure_sodium();
  Keypair pair;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), pair.bytes_.data());
  return pair;
}

// Copies the bytes and then zeroes the source, so the moved-from object holds no secret.
Keypair::Keypair(Keypair&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  // Self-assignment is skipped because wiping other would then erase this object's own key.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

Keypair::~Keypair() { wipe(); }

void Keypair::wipe() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

// Returns a copy of the secret and public bytes that this class does not wipe.
std::array<std::uint8_t, KEYPAIR_BYTES> Keypair::to_bytes() const { return bytes_; }

std::string Keypair::to_base58_string() const { return platform::codec::base58_encode(bytes_); }

// The public half is everything after SECRET_KEY_BYTES, filled by libsodium in each constructor
// path.
orvane_pubkey::Pubkey Keypair::pubkey() const {
  orvane_pubkey::Pubkey::Bytes pk{};
  std::copy(bytes_.begin() + SECRET_KEY_BYTES, bytes_.end(), pk.begin());
  return orvane_pubkey::Pubkey(pk);
}

orvane_signature::Signature Keypair::sign_message(std::span<const std::uint8_t> message) const {
  orvane_signature::Signature::Bytes sig{};
  // Detached signing with the combined secret key; the signature length output is not requested.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), bytes_.data());
  return orvane_signature::Signature(sig);
}

tl::expected<orvane_signature::TypedSignature, SignerError> Keypair::try_sign_message(
    std::span<const std::uint8_t> message) const {
  // This path has no error case: the ed25519 signature is always wrapped with its type byte.
  return orvane_signature::TypedSignature::from_ed25519(sign_message(message));
}

}  // namespace orvane_sdk::signer::keypair
