#pragma once
// An ed25519 key pair: the 32-byte secret key followed by the 32-byte public key.
// The secret half has no print form and is wiped when the value is released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "orvane_pubkey/pubkey.hpp"
#include "orvane_sdk/signer/signer.hpp"
#include "orvane_signature/signature.hpp"
#include "platform/error.hpp"

namespace orvane_sdk::signer::keypair {

inline constexpr std::size_t KEYPAIR_BYTES = 64;
inline constexpr std::size_t SECRET_KEY_BYTES = 32;

class Keypair final : public Signer {
 public:
  // Secret half then public half; the public half must be the one the secret half derives.
  static platform::Result<Keypair> from_bytes(std::span<const std::uint8_t> bytes);
  // Base58 of the 64 bytes. Error texts never contain the input text.
  static platform::Result<Keypair> from_base58_string(std::string_view text);
  // The key pair of a 32-byte secret key (RFC 8032 seed).
  static Keypair from_seed(std::span<const std::uint8_t, SECRET_KEY_BYTES> seed);
  // A fresh random key pair.
  static Keypair generate();

  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair() override;

  // The 64 bytes of the byte form. Handle with care: it holds the secret key.
  std::array<std::uint8_t, KEYPAIR_BYTES> to_bytes() const;
  std::string to_base58_string() const;

  orvane_pubkey::Pubkey pubkey() const override;
  // Never fails for a key pair that could be built.
  tl::expected<orvane_signature::TypedSignature, SignerError> try_sign_message(
      std::span<const std::uint8_t> message) const override;
  // The plain ed25519 signature of the message.
  orvane_signature::Signature sign_message(std::span<const std::uint8_t> message) const;

 private:
  Keypair() = default;
  void wipe() noexcept;

  // libsodium's secret-key layout, which is exactly the byte form: seed, then public key.
  std::array<std::uint8_t, KEYPAIR_BYTES> bytes_{};
};

}  // namespace orvane_sdk::signer::keypair
